// Pairing from the host app's QR payload: claim the offer at the relay with a
// fresh Ed25519 key, wait for the owner's decision, and keep what the device
// needs afterwards.
import * as e2ee from './crypto.js';

export class PairingError extends Error {}

// The QR payload ("复制配对 JSON"): {t:"lf1", r, h, o, c, e, k?, n?}.
export function parsePayload(text) {
  let p;
  try {
    p = JSON.parse(String(text).trim());
  } catch {
    throw new PairingError('配对信息不是有效的 JSON');
  }
  if (!p || typeof p !== 'object' || p.t !== 'lf1') throw new PairingError('这不是配对二维码的内容');
  for (const k of ['r', 'h', 'o', 'c']) {
    if (typeof p[k] !== 'string' || p[k] === '') throw new PairingError('配对信息不完整');
  }
  if (typeof p.e === 'number' && p.e < Date.now()) throw new PairingError('配对二维码已过期，请在 Mac 上重新生成');
  return p;
}

// The relay's host and port named by the payload's `r`.
export function relayHostOf(r) {
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(r)) {
    try {
      return new URL(r).host;
    } catch {
      return '';
    }
  }
  return r;
}

export function defaultDeviceName() {
  const ua = navigator.userAgent;
  let what = '浏览器';
  if (/iPhone|iPad/.test(ua)) what = 'iPhone';
  else if (/Android/.test(ua)) what = 'Android';
  else if (/Macintosh/.test(ua)) what = 'Mac';
  else if (/Windows/.test(ua)) what = 'Windows';
  else if (/Linux/.test(ua)) what = 'Linux';
  return `网页 · ${what}`;
}

async function json(res) {
  try {
    return await res.json();
  } catch {
    return {};
  }
}

const CLAIM_ERRORS = {
  'invalid claim secret': '配对密钥无效',
  'pairing offer not found': '找不到这个配对请求，请在 Mac 上重新生成二维码',
  'claim secret has already been used': '这个二维码已被使用，请在 Mac 上重新生成',
  'pairing offer has expired': '配对二维码已过期，请在 Mac 上重新生成',
  'too many pairing requests, slow down': '配对请求过于频繁，请稍后再试',
};

// Claims the offer. Returns what waiting needs; `onClaimed` gets the key
// fingerprint to show while the owner decides.
export async function claim(payload, deviceName, base = location.origin) {
  const signing = await e2ee.generateSigningKey();
  const raw = await e2ee.rawPublicKey(signing.publicKey);
  let rootKey = null;
  if (payload.k) rootKey = await e2ee.importRootKey(e2ee.decodeRootKey(payload.k));
  const res = await fetch(`${base}/v1/pairing/claims`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    cache: 'no-store',
    body: JSON.stringify({
      offerId: payload.o,
      claimSecret: payload.c,
      hostId: payload.h,
      deviceName,
      devicePublicKey: e2ee.b64encode(raw),
      e2ee: rootKey ? 'v1' : '',
    }),
  });
  const body = await json(res);
  if (res.status !== 201) {
    const text = body.error || `HTTP ${res.status}`;
    throw new PairingError(CLAIM_ERRORS[text] || `配对失败：${text}`);
  }
  return {
    claimId: body.claimId,
    deviceToken: body.deviceToken,
    signing,
    rootKey,
    fingerprint: await e2ee.publicKeyHash(raw),
    hostName: typeof payload.n === 'string' ? payload.n : '',
  };
}

// Polls the claim about once a second until the owner decides. Resolves with
// the record to keep, or throws PairingError.
export async function waitForDecision(claimed, { base = location.origin, signal, intervalMs = 1000 } = {}) {
  for (;;) {
    if (signal?.aborted) throw new PairingError('已取消配对');
    const res = await fetch(`${base}/v1/pairing/claims/${encodeURIComponent(claimed.claimId)}`, {
      headers: { Authorization: `Bearer ${claimed.deviceToken}` },
      cache: 'no-store',
    });
    const body = await json(res);
    if (res.status !== 200) throw new PairingError(`配对失败：${body.error || `HTTP ${res.status}`}`);
    if (body.status === 'approved') {
      const record = {
        version: 1,
        deviceId: body.deviceId,
        hostId: body.hostId,
        hostName: claimed.hostName,
        permissions: Array.isArray(body.permissions) ? body.permissions : [],
        deviceToken: claimed.deviceToken,
        signing: claimed.signing,
        rootKey: claimed.rootKey,
        terminalKey: claimed.rootKey ? await e2ee.terminalKey(claimed.rootKey, body.deviceId) : null,
        pairedAtMs: Date.now(),
      };
      return record;
    }
    if (body.status === 'denied') throw new PairingError('Mac 拒绝了这次配对');
    if (body.status === 'expired') throw new PairingError('配对请求已过期，请在 Mac 上重新生成二维码');
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}
