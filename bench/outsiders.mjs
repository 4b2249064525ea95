// Outsiders at the front door for bench/front_door_outsiders.sh: N loops,
// each posting a request over a new TLS connection as soon as the answer
// before it came. Even loops post a first-start setup (closed) from one
// address; odd loops sign in with unknown names, from a new loopback
// address every 5 tries, so the failed-attempt lock never answers for them.
// Runs until killed; prints the answers counted by status on SIGTERM.
//
//   node bench/outsiders.mjs PORT N
import tls from 'node:tls';

const [port, n] = process.argv.slice(2).map(Number);
const counts = {};

function exchange(localAddress, path, body) {
  return new Promise((resolve) => {
    let head = '';
    const s = tls.connect({ host: '127.0.0.1', port, localAddress, rejectUnauthorized: false }, () => {
      s.write(`POST ${path} HTTP/1.1\r\nHost: nvr\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
    });
    s.on('data', (d) => { if (head.length < 16) head += d.toString('latin1'); });
    s.on('error', () => {});
    s.on('close', () => {
      const status = head.slice(9, 12) || 'none';
      counts[status] = (counts[status] || 0) + 1;
      resolve();
    });
  });
}

async function loop(i) {
  for (let k = 0; ; k++) {
    if (i % 2 === 0) {
      await exchange('127.0.0.2', '/api/v1/setup', '{"password":"wrong-password-123"}');
    } else {
      const a = Math.floor(k / 5);
      await exchange(`127.${10 + i}.${Math.floor(a / 250) % 250}.${1 + (a % 250)}`, '/api/v1/login',
        JSON.stringify({ username: `nobody-${i}-${k}`, password: 'a wrong password' }));
    }
  }
}

process.on('SIGTERM', () => {
  console.log(JSON.stringify(counts));
  process.exit(0);
});
for (let i = 0; i < n; i++) loop(i);
