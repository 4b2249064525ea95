// A WebSocket client of another make for the server's framing test: talks to
// an echo endpoint over TLS and prints what it saw, one line per step.
import WebSocket from 'ws';

const ws = new WebSocket(process.argv[2], { rejectUnauthorized: false, perMessageDeflate: false });
const steps = [
  () => ws.ping('are you there'),
  () => ws.send('hi'),
  () => ws.send(Buffer.alloc(3000, 7)),
  () => { ws.send('hel', { fin: false }); ws.send('lo', { fin: true }); },
  () => ws.send(Buffer.alloc(1024 * 1024 + 1, 1)),
];
let next = 0;
const step = () => { if (next < steps.length) steps[next++](); };
ws.on('open', () => { console.log('open'); step(); });
ws.on('pong', (data) => { console.log('pong ' + data.toString()); step(); });
ws.on('message', (data) => { console.log('message ' + data.toString()); step(); });
ws.on('close', (code) => { console.log('close ' + code); process.exit(0); });
ws.on('error', (err) => { console.log('error ' + err.message); process.exit(1); });
setTimeout(() => { console.log('timeout'); process.exit(2); }, 60000).unref();
