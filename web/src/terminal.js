// One session on screen: the subscription (snapshot, then numbered output,
// resubscribing on a gap or after a reconnect), the control lease, sealed
// input, the key bar and scrolling.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import * as e2ee from './crypto.js';
import { h } from './dom.js';

const MIN_COLS = 20;
const MIN_ROWS = 5;
const RENEW_MS = 20000;

function theme(dark) {
  return dark
    ? { background: '#0f1115', foreground: '#e6e6e6', cursor: '#e6e6e6', selectionBackground: '#3a4a63' }
    : { background: '#ffffff', foreground: '#1d1f23', cursor: '#1d1f23', selectionBackground: '#b9d3fb',
        black: '#1d1f23', white: '#c8ccd4', brightWhite: '#8a8f98', yellow: '#8a6d00', brightYellow: '#6e5700' };
}

export class TerminalView extends EventTarget {
  constructor({ conn, pairing, sessionId, host }) {
    super();
    this.conn = conn;
    this.pairing = pairing;
    this.sessionId = sessionId;
    this.host = host;
    this.key = pairing.terminalKey; // null for a device paired without encryption
    this.subId = '';
    this.lastSeq = 0;
    this.gen = 0;
    this.early = [];
    this.writeChain = Promise.resolve();
    this.inputChain = Promise.resolve();
    this.lease = null;
    this.ctrl = false;
    this.closed = false;
    this.subscribing = false;
    this.stats = { outputEvents: 0, outputBytes: 0, refused: 0, resubscribes: 0, gaps: 0 };
    this.dark = matchMedia('(prefers-color-scheme: dark)');

    this.term = new Terminal({
      fontFamily: 'ui-monospace, "SF Mono", Menlo, "DejaVu Sans Mono", "Noto Sans Mono CJK SC", monospace',
      fontSize: 13,
      scrollback: 5000,
      cursorBlink: false,
      disableStdin: true,
      allowProposedApi: false,
      theme: theme(this.dark.matches),
    });
    this.fit = new FitAddon();
    this.term.loadAddon(this.fit);
    this.onScheme = () => (this.term.options.theme = theme(this.dark.matches));
    this.dark.addEventListener('change', this.onScheme);

    this.screen = h('div', { class: 'term-screen' });
    host.append(this.screen);
    this.term.open(this.screen);
    this.term.onData((d) => this.input(e2ee.utf8(this.applyCtrl(d))));
    this.term.onBinary((d) => this.input(Uint8Array.from(d, (c) => c.charCodeAt(0) & 0xff)));

    this.onEvent = (e) => this.handleEvent(e.detail);
    this.onReady = () => this.reconnected();
    conn.addEventListener('event', this.onEvent);
    conn.addEventListener('ready', this.onReady);

    this.resizeTimer = null;
    this.observer = new ResizeObserver(() => this.viewportChanged());
    this.observer.observe(host);
  }

  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  // The size the viewport can show, in cells.
  wantedSize() {
    const d = this.fit.proposeDimensions();
    if (!d || !Number.isFinite(d.cols) || !Number.isFinite(d.rows)) return { columns: 80, rows: 24 };
    return { columns: Math.max(MIN_COLS, Math.min(400, d.cols)), rows: Math.max(MIN_ROWS, Math.min(300, d.rows)) };
  }

  viewportChanged() {
    clearTimeout(this.resizeTimer);
    this.resizeTimer = setTimeout(() => {
      if (this.closed || !this.subId) return;
      const want = this.wantedSize();
      if (this.requested && want.columns === this.requested.columns && want.rows === this.requested.rows) return;
      this.subscribe();
    }, 250);
  }

  async start() {
    await this.subscribe();
  }

  reconnected() {
    // The host dropped this device's subscriptions and leases when the
    // connection went away: subscribe again, read-only until control is taken.
    if (this.closed || !this.conn.hostOnline) return;
    if (this.lease) {
      this.setLease(null);
      this.emit('notice', '连接已恢复；控制权已释放，需要时请重新接管');
    }
    this.subscribe();
  }

  async subscribe() {
    if (this.closed) return;
    const gen = ++this.gen;
    this.stats.resubscribes++;
    const size = this.wantedSize();
    this.requested = size;
    this.early = [];
    const replaces = this.subId;
    this.subId = '';
    this.emit('status', 'subscribing');
    let result;
    try {
      result = await this.conn.request('terminal.subscribe', {
        sessionId: this.sessionId,
        columns: size.columns,
        rows: size.rows,
        transport: 'raw-v1',
        replacesSubscriptionId: replaces,
      });
    } catch (err) {
      if (gen !== this.gen || this.closed) return;
      this.emit('status', 'failed');
      if (err.code !== 'disconnected') this.emit('error', `无法打开终端：${err.message}`);
      return;
    }
    if (gen !== this.gen || this.closed) {
      this.conn.request('terminal.unsubscribe', { subscriptionId: result.subscriptionId }).catch(() => {});
      return;
    }
    let snapshot;
    try {
      snapshot = await this.openBytes(result.snapshot, result.enc, 'terminal.subscribe.result', result.sequence);
    } catch (err) {
      this.refuse(err);
      snapshot = null;
    }
    if (gen !== this.gen || this.closed) return;
    const early = this.early.filter((ev) => ev.subscriptionId === result.subscriptionId);
    this.early = [];
    this.subId = result.subscriptionId;
    this.lastSeq = Number(result.sequence) || 0;
    this.writeChain = this.writeChain.then(() => {
      this.term.reset();
      const cols = Number(result.columns) || size.columns;
      const rows = Number(result.rows) || size.rows;
      if (cols !== this.term.cols || rows !== this.term.rows) this.term.resize(cols, rows);
      if (snapshot) return new Promise((r) => this.term.write(snapshot, r));
    });
    this.emit('status', 'live');
    early.sort((a, b) => a.sequence - b.sequence);
    for (const ev of early) this.output(ev);
  }

  async openBytes(data, enc, label, sequence) {
    const bytes = e2ee.b64decode(data || '');
    if (this.key) {
      // A device with keys accepts only sealed terminal content: plain bytes
      // could have been made up by anyone on the way.
      if (enc !== e2ee.ENC_VERSION) throw new e2ee.SealError('plain terminal data from a sealed session');
      return e2ee.open(this.key, bytes, e2ee.associatedData(label, this.sessionId, sequence));
    }
    if (enc) throw new e2ee.SealError('sealed data without a key');
    return bytes;
  }

  refuse(err) {
    this.stats.refused++;
    console.warn('refused terminal data:', err.message);
    this.emit('error', '收到无法验证的终端数据，已拒绝显示');
  }

  handleEvent(ev) {
    if (this.closed || ev.sessionId !== this.sessionId) return;
    switch (ev.type) {
      case 'terminal.output':
        if (!this.subId) {
          if (this.early.length < 4096) this.early.push(ev);
          return;
        }
        if (ev.subscriptionId === this.subId) this.output(ev);
        return;
      case 'terminal.gap':
        if (ev.subscriptionId && ev.subscriptionId === this.subId) {
          this.stats.gaps++;
          this.subscribe();
        }
        return;
      case 'control.revoked': {
        const p = ev.payload || {};
        if (p.deviceId && p.deviceId !== this.pairing.deviceId) return;
        if (!this.lease) return;
        this.setLease(null);
        this.emit('notice', p.reason === 'takeover' ? '另一台设备接管了控制权' : 'Mac 收回了控制权');
        return;
      }
      default:
    }
  }

  output(ev) {
    const seq = Number(ev.sequence) || 0;
    if (seq <= this.lastSeq) return;
    if (seq !== this.lastSeq + 1) {
      this.stats.gaps++;
      this.subscribe();
      return;
    }
    this.lastSeq = seq;
    const sub = this.subId;
    this.stats.outputEvents++;
    const opened = this.openBytes(ev.data, ev.enc, ev.type, seq);
    opened.catch(() => {});
    this.writeChain = this.writeChain.then(async () => {
      let bytes;
      try {
        bytes = await opened;
      } catch (err) {
        this.refuse(err);
        return;
      }
      if (sub !== this.subId) return;
      this.stats.outputBytes += bytes.length;
      this.term.write(bytes);
    });
  }

  // Control.
  setLease(lease) {
    this.lease = lease;
    clearInterval(this.renewTimer);
    this.term.options.disableStdin = !lease;
    if (lease) this.renewTimer = setInterval(() => this.renew(), RENEW_MS);
    this.emit('lease', !!lease);
  }

  async takeControl(takeover = false) {
    const grant = await this.conn.request('control.acquire', { sessionId: this.sessionId, takeover });
    this.setLease(grant);
    // Size the window for this viewer now that it may act on it.
    this.term.focus();
    return grant;
  }

  async renew() {
    if (!this.lease) return;
    try {
      const grant = await this.conn.request('control.renew', { sessionId: this.sessionId, leaseId: this.lease.leaseId });
      if (this.lease) this.setLease(grant);
    } catch (err) {
      if (err.code === 'disconnected' || err.code === 'timeout') return;
      this.setLease(null);
      this.emit('notice', '控制权已失效');
    }
  }

  async releaseControl() {
    const lease = this.lease;
    this.setLease(null);
    if (lease) {
      await this.conn.request('control.release', { sessionId: this.sessionId, leaseId: lease.leaseId }).catch(() => {});
    }
  }

  // Input.
  applyCtrl(d) {
    if (!this.ctrl || d.length !== 1) return d;
    this.setCtrl(false);
    const c = d.toUpperCase().charCodeAt(0);
    if (c >= 64 && c <= 95) return String.fromCharCode(c - 64);
    if (d === ' ') return '\x00';
    if (d === '?') return '\x7f';
    return d;
  }

  setCtrl(on) {
    this.ctrl = on;
    this.emit('ctrl', on);
  }

  input(bytes) {
    if (!this.lease || !bytes.length) return;
    const lease = this.lease;
    this.stats.lastInputAt = performance.now();
    const sealed = this.key
      ? e2ee.seal(this.key, bytes, e2ee.associatedData('terminal.input', this.sessionId, 0))
      : Promise.resolve(bytes);
    // Sealing is asynchronous; the chain keeps the keystrokes in order.
    this.inputChain = this.inputChain.then(async () => {
      const data = await sealed;
      this.conn
        .request('terminal.input', {
          sessionId: this.sessionId,
          leaseId: lease.leaseId,
          data: e2ee.b64encode(data),
          enc: this.key ? e2ee.ENC_VERSION : '',
        })
        .catch((err) => {
          if (err.code === 'lease_invalid' || err.code === 'not_controller' || err.code === 'lease_conflict') {
            if (this.lease === lease) {
              this.setLease(null);
              this.emit('notice', '控制权已失效，请重新接管');
            }
          } else if (err.code !== 'disconnected') {
            this.emit('error', `输入未送达：${err.message}`);
          }
        });
    });
  }

  sendKey(name) {
    const app = this.term.modes.applicationCursorKeysMode;
    const keys = {
      Esc: '\x1b',
      Tab: '\t',
      Up: app ? '\x1bOA' : '\x1b[A',
      Down: app ? '\x1bOB' : '\x1b[B',
      Right: app ? '\x1bOC' : '\x1b[C',
      Left: app ? '\x1bOD' : '\x1b[D',
      PgUp: '\x1b[5~',
      PgDn: '\x1b[6~',
    };
    if (keys[name]) this.input(e2ee.utf8(keys[name]));
  }

  // Scrolling: the local history when there is one; on the alternate screen
  // with control, the pane itself.
  async scroll(direction) {
    const buffer = this.term.buffer.active;
    if (buffer.type === 'normal' || !this.lease) {
      this.term.scrollLines((direction === 'up' ? -1 : 1) * Math.max(1, this.term.rows - 2));
      return;
    }
    try {
      await this.conn.request('terminal.scroll', {
        sessionId: this.sessionId,
        leaseId: this.lease.leaseId,
        direction,
        lines: Math.max(1, Math.floor(this.term.rows / 2)),
        clientRequestId: `s${Date.now()}`,
      });
    } catch (err) {
      this.emit('error', `滚动失败：${err.message}`);
    }
  }

  // The visible screen as text, for tests and diagnostics.
  screenText() {
    const b = this.term.buffer.active;
    const lines = [];
    for (let i = 0; i < this.term.rows; i++) lines.push(b.getLine(b.viewportY + i)?.translateToString(true) ?? '');
    return lines;
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    this.gen++;
    clearTimeout(this.resizeTimer);
    clearInterval(this.renewTimer);
    this.observer.disconnect();
    this.dark.removeEventListener('change', this.onScheme);
    this.conn.removeEventListener('event', this.onEvent);
    this.conn.removeEventListener('ready', this.onReady);
    const lease = this.lease;
    this.lease = null;
    if (lease) this.conn.request('control.release', { sessionId: this.sessionId, leaseId: lease.leaseId }).catch(() => {});
    if (this.subId) this.conn.request('terminal.unsubscribe', { subscriptionId: this.subId }).catch(() => {});
    this.term.dispose();
  }
}
