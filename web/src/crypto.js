// End-to-end sealing of terminal traffic, the browser's side. Must match the
// host byte for byte: HKDF-SHA-256 of the 32-byte root key with no salt and the
// info text "tiderun-e2ee-v1|" + label + "|" + id; AES-256-GCM with a fresh
// 12-byte nonce and a 16-byte tag; sealed bytes are nonce || ciphertext || tag;
// the associated data is label + "|" + session id + "|" + sequence in decimal.
//
// Keys never leave WebCrypto: the root key is imported as a non-extractable
// HKDF key, derived keys are non-extractable AES-GCM keys, and the device's
// Ed25519 private key is generated non-extractable.

const subtle = globalThis.crypto.subtle;
const encoder = new TextEncoder();

export const INFO_PREFIX = 'tiderun-e2ee-v1|';
export const TERMINAL_LABEL = 'terminal';
export const NONCE_SIZE = 12;
export const TAG_SIZE = 16;
export const ENC_VERSION = 'v1';

export class SealError extends Error {}

export function utf8(text) {
  return encoder.encode(text);
}

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

// Standard base64 with padding.
export function b64encode(bytes) {
  let out = '';
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += B64[v >> 18] + B64[(v >> 12) & 63] + B64[(v >> 6) & 63] + B64[v & 63];
  }
  if (i < bytes.length) {
    const v = (bytes[i] << 16) | ((i + 1 < bytes.length ? bytes[i + 1] : 0) << 8);
    out += B64[v >> 18] + B64[(v >> 12) & 63];
    out += i + 1 < bytes.length ? B64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

const B64_INDEX = (() => {
  const t = new Int16Array(128).fill(-1);
  for (let i = 0; i < 64; i++) t[B64.charCodeAt(i)] = i;
  t['-'.charCodeAt(0)] = 62; // url-safe alphabet, for key texts
  t['_'.charCodeAt(0)] = 63;
  return t;
})();

// Standard or url-safe base64, padded or not; throws on anything else.
export function b64decode(text) {
  if (typeof text !== 'string') throw new SealError('base64 text expected');
  let s = text.replace(/=+$/, '');
  if (s.length % 4 === 1) throw new SealError('invalid base64');
  const out = new Uint8Array(Math.floor((s.length * 3) / 4));
  let bits = 0;
  let value = 0;
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    const d = c < 128 ? B64_INDEX[c] : -1;
    if (d < 0) throw new SealError('invalid base64');
    value = (value << 6) | d;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = (value >> bits) & 0xff;
    }
  }
  return out.subarray(0, n);
}

export function concat(a, b) {
  const out = new Uint8Array(a.length + b.length);
  out.set(a, 0);
  out.set(b, a.length);
  return out;
}

// The 32-byte root key of its text form (url-safe base64 without padding).
export function decodeRootKey(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]+$/.test(text)) throw new SealError('e2ee: key text is not unpadded url-safe base64');
  const key = b64decode(text);
  if (key.length !== 32) throw new SealError('e2ee: key must be 32 bytes');
  return key;
}

export async function importRootKey(raw) {
  if (raw.length !== 32) throw new SealError('e2ee: root key must be 32 bytes');
  return subtle.importKey('raw', raw, 'HKDF', false, ['deriveKey', 'deriveBits']);
}

// AES-256-GCM key derived from the root key for (label, id).
export async function deriveKey(rootKey, label, id) {
  return subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: utf8(`${INFO_PREFIX}${label}|${id}`) },
    rootKey,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

export function terminalKey(rootKey, deviceId) {
  return deriveKey(rootKey, TERMINAL_LABEL, deviceId);
}

export function associatedData(label, sessionId, sequence) {
  return utf8(`${label}|${sessionId}|${BigInt(sequence).toString()}`);
}

export async function seal(key, plain, ad, nonce = crypto.getRandomValues(new Uint8Array(NONCE_SIZE))) {
  const body = await subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData: ad, tagLength: 128 }, key, plain);
  return concat(nonce, new Uint8Array(body));
}

export async function open(key, sealed, ad) {
  if (sealed.length < NONCE_SIZE) throw new SealError('e2ee: payload shorter than a nonce');
  try {
    const plain = await subtle.decrypt(
      { name: 'AES-GCM', iv: sealed.subarray(0, NONCE_SIZE), additionalData: ad, tagLength: 128 },
      key,
      sealed.subarray(NONCE_SIZE),
    );
    return new Uint8Array(plain);
  } catch {
    throw new SealError('e2ee: message authentication failed');
  }
}

// The device's signing key: Ed25519, private half not extractable.
export async function generateSigningKey() {
  return subtle.generateKey({ name: 'Ed25519' }, false, ['sign', 'verify']);
}

export async function rawPublicKey(publicKey) {
  return new Uint8Array(await subtle.exportKey('raw', publicKey));
}

export async function signText(privateKey, text) {
  return new Uint8Array(await subtle.sign({ name: 'Ed25519' }, privateKey, utf8(text)));
}

// The text a device signs to answer an approval request.
export function approvalMessage(requestId, nonce, decision, expiresAtMs, deviceId) {
  return `tiderun-approval-v1|${requestId}|${nonce}|${decision}|${BigInt(expiresAtMs).toString()}|${deviceId}`;
}

// First 8 bytes of SHA-256 of the raw public key as "1a2b-3c4d-5e6f-7a8b",
// the same fingerprint the owner sees on the Mac.
export async function publicKeyHash(raw) {
  const digest = new Uint8Array(await subtle.digest('SHA-256', raw)).subarray(0, 8);
  const hex = Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
  return hex.match(/.{4}/g).join('-');
}
