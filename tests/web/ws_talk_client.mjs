// A talk client of another make for the Reolink end-to-end test: opens the
// service's talk WebSocket with a bearer token, prints each text message,
// sends the given number of 16-bit samples once the talker is ready, then
// closes. Usage: node ws_talk_client.mjs WSS_URL TOKEN SAMPLES
import WebSocket from 'ws';

const [url, token, samples] = process.argv.slice(2);
const ws = new WebSocket(url, {
  rejectUnauthorized: false,
  perMessageDeflate: false,
  headers: { Authorization: 'Bearer ' + token },
});
ws.on('message', (data, binary) => {
  if (binary) return;
  const text = data.toString().trim();
  console.log('message ' + text);
  if (JSON.parse(text).type === 'ready') {
    ws.send(Buffer.alloc(Number(samples) * 2, 1));
    ws.close(1000);
  }
});
ws.on('unexpected-response', (req, res) => { console.log('status ' + res.statusCode); process.exit(1); });
ws.on('close', (code) => { console.log('close ' + code); process.exit(0); });
ws.on('error', (err) => { console.log('error ' + err.message); process.exit(1); });
setTimeout(() => { console.log('timeout'); process.exit(2); }, 60000).unref();
