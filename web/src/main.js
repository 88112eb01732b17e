// The web viewer: pairing, the session list, one session's terminal, and
// approval requests. Everything the relay carries for a session's content is
// sealed; the keys live in WebCrypto and IndexedDB only.
import '@xterm/xterm/css/xterm.css';
import './app.css';
import * as e2ee from './crypto.js';
import { Connection } from './conn.js';
import { h, clear, dialog, mirrorInlineStyles } from './dom.js';
import * as pairing from './pairing.js';
import { loadPairing, savePairing, forgetPairing } from './store.js';
import { TerminalView } from './terminal.js';

const app = document.getElementById('app');
const state = {
  pairing: null,
  conn: null,
  sessions: [],
  loaded: false,
  view: null, // the open TerminalView
  banner: null,
  approvals: new Map(),
};

// ---------- texts ----------

const LIFECYCLE = { active: '运行中', starting: '启动中', ended: '已结束' };
const AGENT_STATE = { working: '工作中', idle: '空闲', waiting_permission: '等待授权' };

function agentLabel(agent) {
  return String(agent || '').trim().toLowerCase() === 'codex' ? 'Codex' : 'Claude';
}

function noticeText(notice, name) {
  if (!notice) return '';
  const n = String(notice.sessionName || name || '').trim() || '终端会话';
  switch (notice.kind) {
    case 'completed': return `${n} 已完成`;
    case 'input_required': return `${n} 等待你的操作`;
    case 'failed': return `${n} 异常结束`;
    case 'permission_required': return `${n} 请求权限`;
    default: return '';
  }
}

const ERROR_TEXTS = {
  not_authorized: '此设备没有执行该操作的权限',
  lease_conflict: '另一台设备正在控制此会话',
  host_offline: 'Mac 当前不在线',
  host_disconnected: 'Mac 连接中断，请重试',
  version_conflict: '名称已被其他客户端修改',
  handler_unavailable: 'Mac 暂不支持远程操作',
};

function errorText(err) {
  return ERROR_TEXTS[err?.code] || err?.message || String(err);
}

// ---------- chrome ----------

function statusText() {
  const c = state.conn;
  if (!c) return '';
  if (c.state === 'online') return c.hostOnline ? '已连接' : 'Mac 离线';
  if (c.state === 'offline') return '连接断开，正在重试…';
  if (c.state === 'revoked') return '已撤销';
  return '连接中…';
}

function statusClass() {
  const c = state.conn;
  if (!c) return '';
  if (c.state === 'online' && c.hostOnline) return 'ok';
  if (c.state === 'online' || c.state === 'connecting') return 'warn';
  return 'bad';
}

function statusPill() {
  return h('span', { class: `pill ${statusClass()}`, id: 'conn-status', role: 'status', 'data-state': state.conn?.state || '' }, statusText());
}

function refreshStatus() {
  const old = document.getElementById('conn-status');
  if (old) old.replaceWith(statusPill());
}

let bannerTimer = null;

// Errors stay until closed; information goes away by itself.
function showBanner(text, kind = 'error') {
  clearTimeout(bannerTimer);
  state.banner = text ? { text, kind } : null;
  document.getElementById('banner')?.replaceWith(bannerEl());
  if (text && kind !== 'error') bannerTimer = setTimeout(() => showBanner(null), 4000);
}

function bannerEl() {
  const b = state.banner;
  if (!b) return h('div', { id: 'banner', hidden: true });
  return h(
    'div',
    { id: 'banner', class: `banner ${b.kind}`, role: b.kind === 'error' ? 'alert' : 'status' },
    h('span', { text: b.text }),
    h('button', { class: 'icon', type: 'button', 'aria-label': '关闭', onclick: () => showBanner(null) }, '×'),
  );
}

// ---------- pairing page ----------

function renderPairing(message) {
  closeView();
  clear(app);
  if (message) state.banner = { text: message, kind: 'error' };
  if (state.banner?.kind !== 'error') state.banner = null;
  const payloadInput = h('textarea', {
    id: 'pair-payload',
    rows: 5,
    placeholder: '{"t":"lf1","r":"…","h":"…","o":"…","c":"…"}',
    spellcheck: 'false',
    autocapitalize: 'off',
    autocomplete: 'off',
  });
  const nameInput = h('input', { id: 'pair-name', type: 'text', maxlength: 64, value: pairing.defaultDeviceName() });
  const status = h('div', { id: 'pair-status', class: 'pair-status', 'aria-live': 'polite' });
  const submit = h('button', { id: 'pair-submit', class: 'primary', type: 'submit' }, '配对');
  const scanArea = h('div', { class: 'scan', hidden: true });
  const canScan = 'BarcodeDetector' in window && navigator.mediaDevices?.getUserMedia;
  const scanButton = canScan
    ? h('button', { type: 'button', class: 'secondary', onclick: () => scan(scanArea, payloadInput) }, '扫描二维码')
    : null;

  const form = h(
    'form',
    {
      class: 'card pair',
      onsubmit: async (e) => {
        e.preventDefault();
        showBanner(null);
        submit.disabled = true;
        try {
          await doPair(payloadInput.value, nameInput.value, status);
        } catch (err) {
          status.textContent = '';
          showBanner(err.message || String(err));
        } finally {
          submit.disabled = false;
        }
      },
    },
    h('h2', { text: '配对这台设备' }),
    h('p', { class: 'hint', text: '在 Mac 菜单栏打开 Lumenfold →“配对设备”，点“复制配对 JSON”后粘贴到这里，或扫描二维码。' }),
    h('label', { for: 'pair-payload', text: '配对 JSON' }),
    payloadInput,
    h('label', { for: 'pair-name', text: '设备名称' }),
    nameInput,
    h('div', { class: 'row' }, submit, scanButton),
    scanArea,
    status,
  );
  app.append(
    h('header', { class: 'bar' }, h('h1', { text: 'Lumenfold 远程终端' })),
    bannerEl(),
    h('main', { class: 'page' }, form, secureNote()),
  );
}

function secureNote() {
  if (window.isSecureContext && crypto.subtle) return null;
  return h('p', { class: 'note error', text: '此页面不是安全连接（HTTPS），浏览器不提供加密功能。请通过 https:// 打开中继。' });
}

async function scan(area, target) {
  area.hidden = false;
  clear(area);
  const video = h('video', { playsinline: true, muted: true, autoplay: true });
  const stop = h('button', { type: 'button', class: 'secondary' }, '停止扫描');
  area.append(video, stop);
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: 'environment' } });
  } catch {
    area.hidden = true;
    showBanner('无法打开摄像头，请改为粘贴配对 JSON');
    return;
  }
  video.srcObject = stream;
  let running = true;
  const end = () => {
    running = false;
    stream.getTracks().forEach((t) => t.stop());
    area.hidden = true;
    clear(area);
  };
  stop.addEventListener('click', end);
  const detector = new window.BarcodeDetector({ formats: ['qr_code'] });
  while (running) {
    try {
      const codes = await detector.detect(video);
      const hit = codes.find((c) => c.rawValue?.includes('"lf1"'));
      if (hit) {
        target.value = hit.rawValue;
        end();
        return;
      }
    } catch {
      /* the video may not be ready yet */
    }
    await new Promise((r) => setTimeout(r, 300));
  }
}

async function doPair(text, name, status) {
  if (!window.isSecureContext || !crypto.subtle) throw new Error('需要 HTTPS 连接才能配对');
  const payload = pairing.parsePayload(text);
  const deviceName = name.trim();
  if (!deviceName) throw new Error('请填写设备名称');
  const relayHost = pairing.relayHostOf(payload.r);
  if (relayHost && relayHost !== location.host) {
    throw new Error(`这个配对码属于另一个中继（${relayHost}），请在那个地址打开本页面`);
  }
  status.textContent = '正在发送配对请求…';
  const claimed = await pairing.claim(payload, deviceName);
  // The claim secret works once; it need not stay on screen.
  const field = document.getElementById('pair-payload');
  if (field) field.value = '';
  clear(status).append(
    h('p', { text: '请在 Mac 上确认这台设备。' }),
    h('p', { class: 'fingerprint' }, '设备指纹：', h('code', { id: 'pair-fingerprint', text: claimed.fingerprint })),
    h('p', { class: 'hint', text: '请核对 Mac 上显示的指纹与此一致。' }),
  );
  const record = await pairing.waitForDecision(claimed);
  record.relayHost = location.host;
  record.deviceName = deviceName;
  await savePairing(record);
  state.pairing = record;
  startConnection();
  showBanner('配对成功', 'info');
}

// ---------- connection ----------

function wsUrl() {
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/v1/device`;
}

function startConnection() {
  stopConnection();
  const conn = new Connection(wsUrl(), state.pairing.deviceToken);
  state.conn = conn;
  conn.addEventListener('state', refreshStatus);
  conn.addEventListener('hoststatus', () => {
    refreshStatus();
    if (!conn.hostOnline) return;
    // The Mac was away: what it streamed meanwhile is lost, so the open
    // session subscribes afresh.
    loadSessions();
    state.view?.reconnected();
  });
  conn.addEventListener('ready', () => {
    refreshStatus();
    loadSessions();
    checkPendingApproval();
  });
  conn.addEventListener('revoked', () => revoked());
  conn.addEventListener('event', (e) => onEvent(e.detail));
  conn.start();
  route();
}

function stopConnection() {
  if (state.conn) state.conn.stop();
  state.conn = null;
}

async function revoked() {
  closeView();
  stopConnection();
  state.pairing = null;
  state.sessions = [];
  await forgetPairing().catch(() => {});
  for (const d of document.querySelectorAll('dialog')) d.remove();
  location.hash = '';
  renderPairing('此设备的配对已被撤销，密钥已从本机清除。如需继续使用，请重新配对。');
}

function isController() {
  return (state.conn?.permissions || state.pairing?.permissions || []).includes('controller');
}

async function loadSessions() {
  if (!state.conn || state.conn.state !== 'online') return;
  try {
    const result = await state.conn.request('sessions.list');
    state.sessions = Array.isArray(result.sessions) ? result.sessions : [];
    state.loaded = true;
    state.listError = '';
  } catch (err) {
    state.listError = errorText(err);
  }
  if (!state.view) renderSessions();
  else refreshSessionHeader();
}

function onEvent(ev) {
  switch (ev.type) {
    case 'session.created':
    case 'session.updated': {
      const s = ev.payload;
      if (!s || typeof s !== 'object' || !s.sessionId) return;
      const i = state.sessions.findIndex((x) => x.sessionId === s.sessionId);
      if (i >= 0) state.sessions[i] = s;
      else state.sessions.unshift(s);
      if (!state.view) renderSessions();
      else refreshSessionHeader();
      return;
    }
    case 'approval.request':
      if (ev.payload && (!ev.deviceId || ev.deviceId === state.pairing?.deviceId)) showApproval(ev.payload);
      return;
    default:
  }
}

// ---------- sessions page ----------

function sessionCard(s) {
  const active = s.lifecycleState === 'active' || s.lifecycleState === 'starting';
  const agent = s.agentState ? `${agentLabel(s.agent)} · ${AGENT_STATE[s.agentState] || s.agentState}` : '';
  const notice = noticeText(s.agentNotice, s.displayName);
  const mine = state.leases?.has(s.sessionId);
  const controller = isController();
  return h(
    'li',
    { class: `session ${active ? '' : 'ended'}`, dataset: { sessionId: s.sessionId } },
    h(
      'button',
      { class: 'session-open', type: 'button', disabled: !active, onclick: () => (location.hash = `#/s/${encodeURIComponent(s.sessionId)}`) },
      h('span', { class: `dot ${s.lifecycleState === 'starting' ? 'starting' : active && s.clientAttached ? 'on' : ''}` }),
      h(
        'span',
        { class: 'session-text' },
        h('span', { class: 'session-name', text: s.displayName || '终端会话' }),
        h(
          'span',
          { class: 'session-meta' },
          h('span', { class: `state ${s.lifecycleState}`, text: LIFECYCLE[s.lifecycleState] || s.lifecycleState }),
          agent ? h('span', { class: `agent ${s.agentState}`, text: agent }) : null,
          h('span', { class: 'control', text: mine ? '本设备控制中' : s.clientAttached ? 'Mac 上已打开' : '' }),
        ),
        notice ? h('span', { class: `notice ${s.agentNotice?.kind || ''}`, text: notice }) : null,
      ),
    ),
    controller && active
      ? h(
          'span',
          { class: 'session-actions' },
          h('button', { type: 'button', class: 'icon', title: '重命名', 'aria-label': '重命名', onclick: () => renameSession(s) }, '✎'),
          h('button', { type: 'button', class: 'icon danger', title: '结束会话', 'aria-label': '结束会话', onclick: () => stopSession(s) }, '✕'),
        )
      : null,
  );
}

function renderSessions() {
  closeView();
  clear(app);
  const active = state.sessions.filter((s) => s.lifecycleState !== 'ended');
  const ended = state.sessions.filter((s) => s.lifecycleState === 'ended');
  const controller = isController();
  let list;
  if (!state.loaded) list = h('p', { class: 'empty', text: state.listError || '正在载入会话…' });
  else if (!active.length) list = h('p', { class: 'empty', text: '暂无托管终端' });
  else list = h('ul', { class: 'sessions', id: 'sessions' }, active.map(sessionCard));
  app.append(
    h(
      'header',
      { class: 'bar' },
      h('h1', { text: state.pairing?.hostName || 'Mac' }),
      statusPill(),
    ),
    bannerEl(),
    h(
      'main',
      { class: 'page' },
      h(
        'div',
        { class: 'section-head' },
        h('h2', { text: `终端任务 (${active.length})` }),
        controller ? h('button', { id: 'create', class: 'primary small', type: 'button', onclick: createSession }, '＋ 新建终端') : null,
      ),
      state.listError && state.loaded ? h('p', { class: 'note error', text: state.listError }) : null,
      list,
      ended.length
        ? h('details', { class: 'ended-list' }, h('summary', { text: `已结束 (${ended.length})` }), h('ul', { class: 'sessions' }, ended.map(sessionCard)))
        : null,
      h(
        'footer',
        { class: 'device' },
        h('span', { text: `本设备：${state.pairing?.deviceName || ''}${controller ? '' : '（只读）'}` }),
        h('button', { type: 'button', class: 'link', onclick: unpair }, '取消配对'),
      ),
    ),
  );
}

async function createSession() {
  const button = document.getElementById('create');
  if (button) button.disabled = true;
  try {
    const result = await state.conn.request('session.create', {}, 30000);
    const warning = result?.warning;
    showBanner(warning ? `会话已创建，但外部终端未打开：${warning}` : `${result?.session?.displayName || '终端'} 已创建`, warning ? 'error' : 'info');
    await loadSessions();
  } catch (err) {
    showBanner(`新建失败：${errorText(err)}`);
  } finally {
    if (button) button.disabled = false;
  }
}

async function renameSession(s) {
  const input = h('input', { type: 'text', value: s.displayName || '', maxlength: 96, id: 'rename-input' });
  const choice = await dialog({
    title: '重命名',
    body: [input],
    buttons: [
      { label: '取消', value: null, class: 'secondary' },
      { label: '保存', value: 'save', class: 'primary' },
    ],
  });
  if (choice !== 'save') return;
  const name = input.value.trim();
  if (!name) return;
  try {
    await state.conn.request('session.rename', { sessionId: s.sessionId, displayName: name, expectedVersion: s.version });
    showBanner(`已重命名为 ${name}`, 'info');
  } catch (err) {
    showBanner(`重命名失败：${errorText(err)}`);
  }
  await loadSessions();
}

async function stopSession(s) {
  const choice = await dialog({
    title: '结束会话',
    body: [`确定结束“${s.displayName || '终端会话'}”？其中运行的程序会被终止。`],
    buttons: [
      { label: '取消', value: null, class: 'secondary' },
      { label: '结束', value: 'stop', class: 'danger' },
    ],
  });
  if (choice !== 'stop') return;
  try {
    await state.conn.request('session.stop', { sessionId: s.sessionId, confirmed: true });
    showBanner(`${s.displayName || '终端会话'} 已结束`, 'info');
    if (state.view?.sessionId === s.sessionId) location.hash = '';
  } catch (err) {
    showBanner(`结束失败：${errorText(err)}`);
  }
  await loadSessions();
}

async function unpair() {
  const choice = await dialog({
    title: '取消配对',
    body: ['将从这个浏览器中删除配对信息和密钥。之后需要重新扫码配对。'],
    buttons: [
      { label: '取消', value: null, class: 'secondary' },
      { label: '删除', value: 'forget', class: 'danger' },
    ],
  });
  if (choice !== 'forget') return;
  stopConnection();
  await forgetPairing();
  state.pairing = null;
  state.sessions = [];
  state.loaded = false;
  location.hash = '';
  renderPairing();
}

// ---------- session page ----------

function closeView() {
  if (state.view) {
    const v = state.view;
    state.view = null;
    state.leases?.delete(v.sessionId); // closing gives control back
    v.close();
  }
}

function currentSession(id) {
  return state.sessions.find((s) => s.sessionId === id);
}

function refreshSessionHeader() {
  const v = state.view;
  if (!v) return;
  const s = currentSession(v.sessionId);
  const title = document.getElementById('session-title');
  if (title) title.textContent = s?.displayName || '终端会话';
  const sub = document.getElementById('session-sub');
  if (sub && s) {
    const agent = s.agentState ? ` · ${agentLabel(s.agent)} ${AGENT_STATE[s.agentState] || s.agentState}` : '';
    sub.textContent = `${LIFECYCLE[s.lifecycleState] || s.lifecycleState}${agent}`;
  }
  if (s && s.lifecycleState === 'ended') showBanner('这个会话已结束');
}

function renderSession(sessionId) {
  closeView();
  clear(app);
  const s = currentSession(sessionId);
  const controller = isController();
  const termHost = h('div', { class: 'term-host', id: 'term' });
  const modeLine = h('div', { class: 'mode', id: 'mode', text: '只读' });
  const take = h('button', { id: 'take-control', class: 'primary small', type: 'button', hidden: !controller }, '接管控制');
  const ctrlKey = h('button', { type: 'button', class: 'key', 'data-key': 'Ctrl', 'aria-pressed': 'false' }, 'Ctrl');
  const keys = [
    ['Esc', 'Esc'],
    ['Tab', 'Tab'],
    null,
    ['Left', '←'],
    ['Up', '↑'],
    ['Down', '↓'],
    ['Right', '→'],
    ['PgUp', 'PgUp'],
    ['PgDn', 'PgDn'],
  ];
  const keybar = h(
    'div',
    { class: 'keybar', id: 'keybar', role: 'toolbar', 'aria-label': '按键' },
    keys.map((k) =>
      k === null
        ? ctrlKey
        : h('button', { type: 'button', class: 'key', 'data-key': k[0], onpointerdown: (e) => e.preventDefault(), onclick: () => view.sendKey(k[0]) }, k[1]),
    ),
  );
  const scroller = h(
    'div',
    { class: 'scrollbar-buttons' },
    h('button', { type: 'button', class: 'key', id: 'scroll-up', title: '向上滚动', 'aria-label': '向上滚动', onclick: () => view.scroll('up') }, '▲'),
    h('button', { type: 'button', class: 'key', id: 'scroll-down', title: '向下滚动', 'aria-label': '向下滚动', onclick: () => view.scroll('down') }, '▼'),
  );
  app.append(
    h(
      'header',
      { class: 'bar session-bar' },
      h('button', { type: 'button', class: 'back', 'aria-label': '返回', onclick: () => (location.hash = '') }, '‹'),
      h('div', { class: 'titles' }, h('h1', { id: 'session-title', text: s?.displayName || '终端会话' }), h('span', { class: 'sub', id: 'session-sub' })),
      statusPill(),
    ),
    bannerEl(),
    h('div', { class: 'session-tools' }, modeLine, scroller, take),
    termHost,
    keybar,
  );
  const view = new TerminalView({ conn: state.conn, pairing: state.pairing, sessionId, host: termHost });
  state.view = view;
  window.tiderunDebug = { view };
  keybar.hidden = true;
  ctrlKey.addEventListener('pointerdown', (e) => e.preventDefault());
  ctrlKey.addEventListener('click', () => view.setCtrl(!view.ctrl));
  view.addEventListener('ctrl', (e) => ctrlKey.setAttribute('aria-pressed', String(e.detail)));
  view.addEventListener('error', (e) => showBanner(e.detail));
  view.addEventListener('notice', (e) => showBanner(e.detail, 'info'));
  view.addEventListener('status', (e) => {
    app.dataset.terminal = e.detail;
  });
  view.addEventListener('lease', (e) => {
    const mine = e.detail;
    state.leases = state.leases || new Set();
    if (mine) state.leases.add(sessionId);
    else state.leases.delete(sessionId);
    modeLine.textContent = mine ? '控制中' : '只读';
    modeLine.classList.toggle('live', mine);
    take.textContent = mine ? '释放控制' : '接管控制';
    take.dataset.mode = mine ? 'release' : 'take';
    keybar.hidden = !mine;
    if (mine) {
      // A notice about losing control is stale once control is back.
      if (state.banner?.kind === 'info') showBanner(null);
      view.term.focus();
    }
  });
  take.addEventListener('click', async () => {
    take.disabled = true;
    try {
      if (view.lease) {
        await view.releaseControl();
      } else {
        try {
          await view.takeControl(false);
        } catch (err) {
          if (err.code !== 'lease_conflict') throw err;
          const choice = await dialog({
            title: '接管控制',
            body: ['另一台设备正在控制这个会话。要接管吗？对方将变为只读。'],
            buttons: [
              { label: '取消', value: null, class: 'secondary' },
              { label: '接管', value: 'takeover', class: 'primary' },
            ],
          });
          if (choice === 'takeover') await view.takeControl(true);
        }
      }
    } catch (err) {
      showBanner(`接管失败：${errorText(err)}`);
    } finally {
      take.disabled = false;
    }
  });
  refreshSessionHeader();
  if (state.conn?.state === 'online' && state.conn.hostOnline) view.start();
}

// ---------- approvals ----------

async function checkPendingApproval() {
  if (!isController()) return;
  try {
    const result = await state.conn.request('approval.pending');
    if (result?.pending) showApproval(result.pending);
  } catch {
    /* a host without approvals answers with an error: nothing pending */
  }
}

function showApproval(p) {
  if (!p.requestId || state.approvals.has(p.requestId)) return;
  const session = currentSession(p.sessionId);
  const left = h('span', { class: 'countdown', id: 'approval-left' });
  const d = h('dialog', { class: 'dlg approval', id: 'approval', 'data-request-id': p.requestId });
  const status = h('p', { class: 'approval-status', 'aria-live': 'polite' });
  const tick = () => {
    const ms = Number(p.expiresAtMs) - Date.now();
    if (ms <= 0) {
      left.textContent = '已超时，Mac 将在终端中询问';
      d.querySelectorAll('button[data-decision]').forEach((b) => (b.disabled = true));
      return false;
    }
    left.textContent = `剩余 ${Math.ceil(ms / 1000)} 秒`;
    return true;
  };
  const timer = setInterval(() => {
    if (!tick()) {
      clearInterval(timer);
      setTimeout(finish, 3000);
    }
  }, 500);
  const finish = () => {
    clearInterval(timer);
    state.approvals.delete(p.requestId);
    if (d.open) d.close();
    d.remove();
  };
  const answer = async (decision) => {
    d.querySelectorAll('button').forEach((b) => (b.disabled = true));
    status.textContent = '正在发送…';
    try {
      const signature = await e2ee.signText(
        state.pairing.signing.privateKey,
        e2ee.approvalMessage(p.requestId, p.nonce, decision, p.expiresAtMs, state.pairing.deviceId),
      );
      await state.conn.request('approval.respond', { requestId: p.requestId, decision, signature: e2ee.b64encode(signature) });
      finish();
      showBanner(decision === 'deny' ? '已拒绝' : decision === 'local' ? '已交给 Mac 终端处理' : '已允许', 'info');
    } catch (err) {
      status.textContent = `发送失败：${errorText(err)}`;
      d.querySelectorAll('button').forEach((b) => (b.disabled = false));
    }
  };
  d.append(
    h('h2', { text: `${agentLabel(p.agent)} 请求权限` }),
    h('p', { class: 'approval-session', text: session?.displayName || '终端会话' }),
    h('dl', {}, h('dt', { text: '工具' }), h('dd', { class: 'tool', text: p.toolName || '' }), h('dt', { text: '内容' }), h('dd', {}, h('pre', { class: 'summary', text: p.summary || '' }))),
    left,
    status,
    h(
      'div',
      { class: 'dlg-buttons approval-buttons' },
      h('button', { type: 'button', class: 'danger', 'data-decision': 'deny', onclick: () => answer('deny') }, '拒绝'),
      h('button', { type: 'button', class: 'secondary', 'data-decision': 'local', onclick: () => answer('local') }, '在 Mac 上处理'),
      h('button', { type: 'button', class: 'secondary', 'data-decision': 'allow-always', onclick: () => answer('allow-always') }, '始终允许'),
      h('button', { type: 'button', class: 'primary', 'data-decision': 'allow', onclick: () => answer('allow') }, '允许'),
    ),
  );
  d.addEventListener('cancel', (e) => e.preventDefault());
  state.approvals.set(p.requestId, d);
  document.body.append(d);
  tick();
  d.showModal();
}

// ---------- routing ----------

function route() {
  if (!state.pairing) return renderPairing();
  const m = /^#\/s\/([^/]+)$/.exec(location.hash);
  if (m) {
    const id = decodeURIComponent(m[1]);
    if (state.view?.sessionId === id) return;
    return renderSession(id);
  }
  renderSessions();
}

window.addEventListener('hashchange', () => {
  if (state.banner?.kind !== 'error') showBanner(null);
  route();
});

async function boot() {
  mirrorInlineStyles();
  if (!window.isSecureContext || !crypto.subtle) {
    renderPairing();
    return;
  }
  try {
    state.pairing = await loadPairing();
  } catch {
    state.pairing = null;
  }
  if (state.pairing && state.pairing.relayHost && state.pairing.relayHost !== location.host) state.pairing = null;
  if (state.pairing) startConnection();
  else renderPairing();
}

boot();
