// Reads [{input, base?}, ...] as JSON from the file named by argv[2] and prints, for each, what
// Node.js's URL makes of it: the getters below, or {"failure": true}.
import { readFileSync } from 'node:fs';

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = cases.map(({ input, base }) => {
  let u;
  try {
    u = base === undefined ? new URL(input) : new URL(input, base);
  } catch {
    return { failure: true };
  }
  const { href, origin, protocol, username, password, host, hostname, port, pathname, search,
    hash } = u;
  return { href, origin, protocol, username, password, host, hostname, port, pathname, search,
    hash };
});
process.stdout.write(JSON.stringify(out));
