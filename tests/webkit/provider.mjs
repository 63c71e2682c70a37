// A speech provider's stand-in on 127.0.0.1 for the page's dictation: a WebSocket server with the little of the
// protocol a browser's socket needs (handshake, masked client frames, fragments, ping, close) on Node's own HTTP
// upgrade. It keeps each connection's handshake and every message it received (texts as strings, audio as
// Buffers); the test answers through `send`.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const OP = { continuation: 0, text: 1, binary: 2, close: 8, ping: 9, pong: 10 };

/** A frame from the server: never masked. */
function frame(opcode, payload) {
  const length = payload.length;
  let head;
  if (length < 126) {
    head = Buffer.from([0x80 | opcode, length]);
  } else if (length < 65536) {
    head = Buffer.from([0x80 | opcode, 126, length >> 8, length & 0xff]);
  } else {
    head = Buffer.alloc(10);
    head.writeUInt8(0x80 | opcode, 0);
    head.writeUInt8(127, 1);
    head.writeBigUInt64BE(BigInt(length), 2);
  }
  return Buffer.concat([head, payload]);
}

class Connection {
  constructor(request, socket) {
    this.path = request.url;
    this.protocols = (request.headers['sec-websocket-protocol'] ?? '').split(',').map((p) => p.trim()).filter(Boolean);
    this.messages = [];
    this.closed = false;
    this.socket = socket;
    this.pending = Buffer.alloc(0);
    this.parts = [];
    this.partsOpcode = 0;
  }

  /** Reads the complete frames in what arrived so far; a frame the client did not mask ends the connection. */
  receive(data) {
    this.pending = Buffer.concat([this.pending, data]);
    for (;;) {
      const b = this.pending;
      if (b.length < 2) return;
      const fin = (b[0] & 0x80) !== 0;
      const opcode = b[0] & 0x0f;
      if ((b[1] & 0x80) === 0) {
        this.socket.destroy();
        return;
      }
      let length = b[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (b.length < 4) return;
        length = b.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (b.length < 10) return;
        length = Number(b.readBigUInt64BE(2));
        at = 10;
      }
      if (b.length < at + 4 + length) return;
      const mask = b.subarray(at, at + 4);
      const payload = Buffer.from(b.subarray(at + 4, at + 4 + length));
      for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i & 3];
      this.pending = b.subarray(at + 4 + length);
      this.handle(fin, opcode, payload);
    }
  }

  handle(fin, opcode, payload) {
    if (opcode === OP.ping) {
      this.write(frame(OP.pong, payload));
      return;
    }
    if (opcode === OP.pong) return;
    if (opcode === OP.close) {
      this.write(frame(OP.close, payload.subarray(0, 2)));
      this.closed = true;
      this.socket.end();
      return;
    }
    if (opcode !== OP.continuation) this.partsOpcode = opcode;
    this.parts.push(payload);
    if (!fin) return;
    const whole = Buffer.concat(this.parts);
    this.parts = [];
    this.messages.push(this.partsOpcode === OP.text ? whole.toString('utf8') : whole);
  }

  write(bytes) {
    if (!this.socket.destroyed && this.socket.writable) this.socket.write(bytes);
  }

  /** Sends `message` (an object goes as JSON) as a text message. */
  send(message) {
    const text = typeof message === 'string' ? message : JSON.stringify(message);
    this.write(frame(OP.text, Buffer.from(text, 'utf8')));
  }
}

export class SpeechProvider {
  static async start() {
    const provider = new SpeechProvider();
    provider.connections = [];
    provider.server = createServer((request, response) => {
      response.writeHead(426).end();
    });
    provider.server.on('upgrade', (request, socket, head) => {
      const key = request.headers['sec-websocket-key'];
      if (!key || request.headers.upgrade?.toLowerCase() !== 'websocket') {
        socket.end('HTTP/1.1 400 Bad Request\r\n\r\n');
        return;
      }
      const connection = new Connection(request, socket);
      const accept = createHash('sha1').update(key + GUID).digest('base64');
      // The first offered subprotocol is the one chosen, as the provider names its key's protocol first.
      const chosen = connection.protocols.length > 0 ? `Sec-WebSocket-Protocol: ${connection.protocols[0]}\r\n` : '';
      socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
        + `Sec-WebSocket-Accept: ${accept}\r\n${chosen}\r\n`);
      provider.connections.push(connection);
      socket.on('data', (data) => connection.receive(data));
      socket.on('close', () => { connection.closed = true; });
      socket.on('error', () => { connection.closed = true; });
      if (head.length > 0) connection.receive(head);
    });
    await new Promise((resolve, reject) => {
      provider.server.once('error', reject);
      provider.server.listen(0, '127.0.0.1', resolve);
    });
    provider.port = provider.server.address().port;
    return provider;
  }

  /** "ws://127.0.0.1:<port>": the origin the program admits for dictation. */
  get origin() {
    return `ws://127.0.0.1:${this.port}`;
  }

  async stop() {
    for (const c of this.connections) c.socket.destroy();
    await new Promise((resolve) => { this.server.close(resolve); });
  }
}
