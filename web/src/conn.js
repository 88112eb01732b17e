// The device WebSocket to the relay: hello with the device token, requests
// with their answers, events, and reconnection with backoff. The token only
// ever travels in the hello message, never in a URL.

export class RemoteError extends Error {
  constructor(code, message, result) {
    super(message || code);
    this.code = code;
    this.result = result;
  }
}

const REQUEST_TIMEOUT_MS = 25000;
const FATAL_REASONS = ['device revoked', 'device has been revoked', 'invalid device token'];

export class Connection extends EventTarget {
  constructor(wsUrl, token) {
    super();
    this.wsUrl = wsUrl;
    this.token = token;
    this.ws = null;
    this.state = 'idle'; // connecting, online, offline, revoked, closed
    this.hostOnline = false;
    this.permissions = [];
    this.pending = new Map();
    this.nextId = 1;
    this.attempt = 0;
    this.timer = null;
    this.onOnline = () => this.reconnectNow();
    this.onVisible = () => {
      if (document.visibilityState === 'visible') this.reconnectNow();
    };
  }

  start() {
    window.addEventListener('online', this.onOnline);
    document.addEventListener('visibilitychange', this.onVisible);
    this.connect();
  }

  stop() {
    this.setState('closed');
    window.removeEventListener('online', this.onOnline);
    document.removeEventListener('visibilitychange', this.onVisible);
    clearTimeout(this.timer);
    if (this.ws) this.ws.close(1000, 'bye');
    this.failPending('连接已关闭');
  }

  setState(state) {
    if (this.state === state) return;
    this.state = state;
    this.dispatchEvent(new CustomEvent('state', { detail: state }));
  }

  reconnectNow() {
    if (this.state !== 'offline') return;
    clearTimeout(this.timer);
    this.attempt = 0;
    this.connect();
  }

  // Backoff: 0.5 s doubling to 10 s, with jitter.
  backoffMs() {
    const base = Math.min(10000, 500 * 2 ** Math.min(this.attempt, 5));
    return Math.round(base * (0.75 + Math.random() * 0.5));
  }

  connect() {
    if (this.state === 'closed' || this.state === 'revoked') return;
    this.setState('connecting');
    let ws;
    try {
      ws = new WebSocket(this.wsUrl);
    } catch (err) {
      this.scheduleReconnect();
      return;
    }
    this.ws = ws;
    ws.onopen = () => ws.send(JSON.stringify({ schemaVersion: 1, type: 'device.hello', token: this.token }));
    ws.onmessage = (m) => this.onMessage(ws, m);
    ws.onclose = (e) => this.onClose(ws, e);
  }

  scheduleReconnect() {
    this.setState('offline');
    const delay = this.backoffMs();
    this.attempt++;
    this.dispatchEvent(new CustomEvent('retry', { detail: delay }));
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.connect(), delay);
  }

  onClose(ws, e) {
    if (ws !== this.ws) return;
    this.ws = null;
    this.failPending('连接已断开');
    if (this.state === 'closed') return;
    if (e.code === 1008 && FATAL_REASONS.some((r) => e.reason.startsWith(r))) {
      this.setState('revoked');
      this.dispatchEvent(new CustomEvent('revoked', { detail: e.reason }));
      return;
    }
    this.scheduleReconnect();
  }

  onMessage(ws, m) {
    if (ws !== this.ws || typeof m.data !== 'string') return;
    let msg;
    try {
      msg = JSON.parse(m.data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    if (msg.type === 'relay.ready') {
      this.attempt = 0;
      this.hostOnline = !!msg.hostOnline;
      this.permissions = Array.isArray(msg.permissions) ? msg.permissions : [];
      this.deviceId = msg.deviceId;
      this.setState('online');
      this.dispatchEvent(new CustomEvent('ready', { detail: msg }));
      return;
    }
    if (msg.type === 'relay.host.status') {
      this.hostOnline = !!msg.online;
      this.dispatchEvent(new CustomEvent('hoststatus', { detail: this.hostOnline }));
      return;
    }
    if (typeof msg.requestId === 'string' && msg.requestId !== '' && this.pending.has(msg.requestId)) {
      const p = this.pending.get(msg.requestId);
      this.pending.delete(msg.requestId);
      clearTimeout(p.timer);
      if (msg.error) p.reject(new RemoteError(msg.error.code, msg.error.message, msg.result));
      else p.resolve(msg.result ?? {});
      return;
    }
    if (msg.type === 'relay.error') {
      // An error the relay could not tie to a request of ours.
      return;
    }
    this.dispatchEvent(new CustomEvent('event', { detail: msg }));
  }

  failPending(text) {
    for (const p of this.pending.values()) {
      clearTimeout(p.timer);
      p.reject(new RemoteError('disconnected', text));
    }
    this.pending.clear();
  }

  request(type, params = {}, timeoutMs = REQUEST_TIMEOUT_MS) {
    return new Promise((resolve, reject) => {
      if (!this.ws || this.state !== 'online') {
        reject(new RemoteError('disconnected', '未连接到中继'));
        return;
      }
      const requestId = `w${this.nextId++}`;
      const timer = setTimeout(() => {
        this.pending.delete(requestId);
        reject(new RemoteError('timeout', '操作可能已完成，请刷新'));
      }, timeoutMs);
      this.pending.set(requestId, { resolve, reject, timer });
      this.ws.send(JSON.stringify({ schemaVersion: 1, type, requestId, params }));
    });
  }
}
