// The device's pairing, kept in IndexedDB: the relay credential, the ids, and
// the CryptoKey objects themselves (stored as keys, never as bytes; they are
// not extractable).
const DB_NAME = 'tiderun-web';
const STORE = 'device';
const KEY = 'pairing';

function openDb() {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(DB_NAME, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE);
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

async function run(mode, fn) {
  const db = await openDb();
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction(STORE, mode);
      const req = fn(tx.objectStore(STORE));
      tx.oncomplete = () => resolve(req.result);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

export function loadPairing() {
  return run('readonly', (s) => s.get(KEY));
}

export function savePairing(record) {
  return run('readwrite', (s) => s.put(record, KEY));
}

export function forgetPairing() {
  return run('readwrite', (s) => s.delete(KEY));
}
