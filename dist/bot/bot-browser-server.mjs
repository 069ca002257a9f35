// Starts the browser server of one bot run: only playwright-core's own API can launch it. The
// runner starts this helper with the launch options on standard input, reads the server's
// address from the first line of standard output, and ends the server by closing standard input.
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
const { chromium } = await import(options.playwright);
const server = await chromium.launchServer({
  executablePath: options.executablePath,
  headless: options.headless,
  host: "127.0.0.1",
  port: 0,
  proxy: { server: options.proxy },
  args: options.args,
  handleSIGINT: false,
  handleSIGTERM: false,
  handleSIGHUP: false,
  timeout: 30000,
});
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
