// The few X requests the window tests make as a desktop would: holding the system-tray selection (so the program
// sees a tray host and closes its main window to the tray) or the compositing manager's (and giving it up again),
// asking a window to close as a window manager's close button does, reading a window's own pixels, and listing the
// top-level windows with their places (xwininfo).
import { execFileSync } from 'node:child_process';
import { createConnection } from 'node:net';

const pad4 = (n) => (4 - (n % 4)) % 4;

export class X11 {
  /** Connects to the display in DISPLAY (":N", a local socket, no authorization: the tests' private Xvfb). */
  static async connect() {
    const number = /^:(\d+)/.exec(process.env.DISPLAY ?? '')?.[1];
    if (number === undefined) throw new Error(`no local display in DISPLAY (${process.env.DISPLAY})`);
    const x = new X11();
    x.socket = createConnection(`/tmp/.X11-unix/X${number}`);
    x.buffer = Buffer.alloc(0);
    x.sequence = 0;
    x.pending = new Map(); // sequence -> { resolve, reject }
    const setup = new Promise((resolve, reject) => { x.onSetup = { resolve, reject }; });
    x.socket.on('data', (d) => x.received(d));
    x.socket.on('error', (e) => x.onSetup?.reject(e));
    const hello = Buffer.alloc(12);
    hello.write('l', 0);
    hello.writeUInt16LE(11, 2);
    x.socket.write(hello);
    await setup;
    return x;
  }

  received(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    if (this.onSetup) {
      if (this.buffer.length < 8) return;
      const length = 8 + this.buffer.readUInt16LE(6) * 4;
      if (this.buffer.length < length) return;
      const reply = this.buffer.subarray(0, length);
      this.buffer = this.buffer.subarray(length);
      const { resolve, reject } = this.onSetup;
      this.onSetup = null;
      if (reply[0] !== 1) {
        reject(new Error(`the X server refused the connection: ${reply.subarray(8, 8 + reply[1]).toString()}`));
        return;
      }
      this.idBase = reply.readUInt32LE(12);
      const vendor = reply.readUInt16LE(24);
      const formats = reply[29];
      this.root = reply.readUInt32LE(40 + vendor + pad4(vendor) + 8 * formats);
      resolve();
    }
    while (this.buffer.length >= 32) {
      const extra = this.buffer[0] === 1 ? this.buffer.readUInt32LE(4) * 4 : 0;
      if (this.buffer.length < 32 + extra) return;
      const packet = this.buffer.subarray(0, 32 + extra);
      this.buffer = this.buffer.subarray(32 + extra);
      const sequence = packet.readUInt16LE(2);
      const waiter = this.pending.get(sequence);
      if (packet[0] === 0) {
        const error = new Error(`X error ${packet[1]} for request ${packet[10]} (sequence ${sequence})`);
        if (waiter) {
          this.pending.delete(sequence);
          waiter.reject(error);
        } else {
          this.lastError = error;
        }
      } else if (packet[0] === 1 && waiter) {
        this.pending.delete(sequence);
        waiter.resolve(packet);
      }
    }
  }

  request(bytes, reply = false) {
    this.sequence = (this.sequence + 1) & 0xffff;
    const answer = reply ? new Promise((resolve, reject) => { this.pending.set(this.sequence, { resolve, reject }); }) : null;
    this.socket.write(bytes);
    return answer;
  }

  // GetInputFocus: its answer comes after every request sent before it has been handled.
  async sync() {
    const bytes = Buffer.alloc(4);
    bytes[0] = 43;
    bytes.writeUInt16LE(1, 2);
    await this.request(bytes, true);
    if (this.lastError) throw this.lastError;
  }

  async atom(name) {
    const n = Buffer.byteLength(name);
    const bytes = Buffer.alloc(8 + n + pad4(n));
    bytes[0] = 16;
    bytes.writeUInt16LE(2 + (n + pad4(n)) / 4, 2);
    bytes.writeUInt16LE(n, 4);
    bytes.write(name, 8);
    return (await this.request(bytes, true)).readUInt32LE(8);
  }

  /** Owns the system-tray selection of screen 0 with an unseen window of this connection, as a tray host does. */
  async holdTray() {
    await this.holdSelection('_NET_SYSTEM_TRAY_S0', this.idBase | 1);
  }

  /**
   * Owns the compositing manager's selection of screen 0, as a running compositor does: the program's
   * see-through windows then stay whole, their pixels for a compositor to blend.
   */
  async holdCompositor() {
    await this.holdSelection('_NET_WM_CM_S0', this.idBase | 2);
  }

  /** Gives up the compositing manager's selection of screen 0, as a compositor stopping does. */
  async releaseCompositor() {
    await this.own('_NET_WM_CM_S0', 0);
  }

  /** Owns the selection `name` with an unseen window `window` of this connection, made the first time. */
  async holdSelection(name, window) {
    this.made ??= new Set();
    if (!this.made.has(window)) this.createUnseen(window);
    this.made.add(window);
    await this.own(name, window);
  }

  /** Sets the owner of the selection `name` (SetSelectionOwner): `window`, or none for 0. */
  async own(name, window) {
    const bytes = Buffer.alloc(16);
    bytes[0] = 22;
    bytes.writeUInt16LE(4, 2);
    bytes.writeUInt32LE(window, 4);
    bytes.writeUInt32LE(await this.atom(name), 8);
    this.request(bytes);
    await this.sync();
  }

  /** Makes the unseen (input-only, 1 x 1) window `window` on the root window. */
  createUnseen(window) {
    const create = Buffer.alloc(32);
    create[0] = 1;
    create.writeUInt16LE(8, 2);
    create.writeUInt32LE(window, 4);
    create.writeUInt32LE(this.root, 8);
    create.writeUInt16LE(1, 16);
    create.writeUInt16LE(1, 18);
    create.writeUInt16LE(2, 22); // InputOnly
    this.request(create);
  }

  /** Asks `window` to close as a window manager's close button does (WM_DELETE_WINDOW). */
  async close(window) {
    const protocols = await this.atom('WM_PROTOCOLS');
    const del = await this.atom('WM_DELETE_WINDOW');
    const bytes = Buffer.alloc(44);
    bytes[0] = 25;
    bytes.writeUInt16LE(11, 2);
    bytes.writeUInt32LE(window, 4);
    bytes[12] = 33; // ClientMessage
    bytes[13] = 32;
    bytes.writeUInt32LE(window, 16);
    bytes.writeUInt32LE(protocols, 20);
    bytes.writeUInt32LE(del, 24);
    this.request(bytes);
    await this.sync();
  }

  /**
   * The pixels of `window`'s own contents in a rectangle (GetImage, ZPixmap): { depth, width, height, at(x, y) }
   * where at answers [red, green, blue, alpha] of a 24- or 32-bit window (alpha 255 at depth 24).
   */
  async pixels(window, x, y, width, height) {
    const bytes = Buffer.alloc(20);
    bytes[0] = 73;
    bytes[1] = 2; // ZPixmap
    bytes.writeUInt16LE(5, 2);
    bytes.writeUInt32LE(window, 4);
    bytes.writeInt16LE(x, 8);
    bytes.writeInt16LE(y, 10);
    bytes.writeUInt16LE(width, 12);
    bytes.writeUInt16LE(height, 14);
    bytes.writeUInt32LE(0xffffffff, 16);
    const reply = await this.request(bytes, true);
    const depth = reply[1];
    const data = reply.subarray(32);
    const stride = data.length / height;
    return {
      depth, width, height, data,
      at: (px, py) => {
        const i = py * stride + px * 4;
        return [data[i + 2], data[i + 1], data[i], depth === 32 ? data[i + 3] : 255];
      },
    };
  }

  end() {
    this.socket.destroy();
  }
}

/** The mapped top-level windows of `size` ({ width, height }): { id, x, y, width, height }. */
export function topLevels(size) {
  const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const windows = [];
  for (const line of tree.split('\n')) {
    const m = /^\s+(0x[0-9a-f]+) .*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)\s*$/.exec(line);
    if (!m) continue;
    const [width, height] = [Number(m[2]), Number(m[3])];
    if (size && (width !== size.width || height !== size.height)) continue;
    const id = Number.parseInt(m[1], 16);
    const info = execFileSync('xwininfo', ['-id', String(id)], { encoding: 'utf8' });
    if (!/Map State: IsViewable/.test(info)) continue;
    windows.push({ id, x: Number(m[6]), y: Number(m[7]), width, height });
  }
  return windows;
}
