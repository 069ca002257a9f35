// Starts the browser server of one bot run: only playwright-core's own API can launch it. The
// runner starts this helper inside a sandbox whose network holds nothing but its own loopback,
// with the launch options on standard input, reads the server's address from the first line of
// standard output, and ends the server by closing standard input.
//
// Two Unix sockets bound into the sandbox are its only ways out: `proxySocket` leads to the
// runner's egress proxy, which the browser reaches through a loopback port of this helper, and
// at `serverSocket` this helper offers the browser server to the runner's relay.
import net from "node:net";

process.stdin.setEncoding("utf8");
const options = await new Promise((resolve, reject) => {
  let text = "";
  const onData = (chunk) => {
    text += chunk;
    const end = text.indexOf("\n");
    if (end < 0) return;
    process.stdin.off("data", onData);
    resolve(JSON.parse(text.slice(0, end)));
  };
  process.stdin.on("data", onData);
  process.stdin.once("end", () => reject(new Error("no launch options")));
});

function pipeTo(connectTo) {
  return (socket) => {
    const upstream = net.connect(connectTo());
    socket.pipe(upstream).pipe(socket);
    const end = () => {
      socket.destroy();
      upstream.destroy();
    };
    socket.on("error", end).on("close", end);
    upstream.on("error", end).on("close", end);
  };
}

function listen(server, ...where) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(...where, () => resolve(server));
  });
}

let proxy = options.proxy;
if (options.proxySocket) {
  const server = await listen(net.createServer(pipeTo(() => ({ path: options.proxySocket }))), 0,
                              "127.0.0.1");
  proxy = `http://127.0.0.1:${server.address().port}`;
}

const { chromium } = await import(options.playwright);
let server;
try {
  server = await chromium.launchServer({
    executablePath: options.executablePath,
    headless: options.headless,
    host: "127.0.0.1",
    port: 0,
    proxy: { server: proxy },
    args: options.args,
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
    timeout: 30000,
  });
} catch (error) {
  // The runner shows the first line; Playwright's own message carries its whole call log.
  const text = String(error?.message ?? error);
  const missingDisplay = /Missing X server|\$DISPLAY|XServer|cannot open display/i.test(text);
  process.stderr.write((missingDisplay ? "NO_DISPLAY" : text.split("\n")[0]) + "\n");
  process.exit(1);
}
const endpoint = new URL(server.wsEndpoint());
if (options.serverSocket) {
  await listen(net.createServer(pipeTo(() => ({ port: Number(endpoint.port), host: "127.0.0.1" }))),
               options.serverSocket);
}
process.stdout.write(JSON.stringify({ wsEndpoint: server.wsEndpoint() }) + "\n");
let closing = false;
const close = async () => {
  if (closing) return;
  closing = true;
  try {
    await server.close();
  } finally {
    process.exit(0);
  }
};
process.stdin.on("end", close);
process.stdin.on("close", close);
process.stdin.resume();
process.on("SIGTERM", close);
