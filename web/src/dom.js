// A small DOM builder. Text is always set as text, never parsed as HTML.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else if (v === true) el.setAttribute(k, '');
    else el.setAttribute(k, String(v));
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

// A modal dialog; resolves with the value of the button pressed (or null
// when dismissed).
export function dialog({ title, body, buttons, className }) {
  return new Promise((resolve) => {
    const d = h('dialog', { class: `dlg ${className || ''}` });
    const done = (v) => {
      d.close();
      d.remove();
      resolve(v);
    };
    d.append(
      h('h2', { text: title }),
      ...(Array.isArray(body) ? body : [body]).filter(Boolean).map((b) => (b instanceof Node ? b : h('p', { text: b }))),
      h(
        'div',
        { class: 'dlg-buttons' },
        buttons.map((b) => h('button', { class: b.class || '', type: 'button', onclick: () => done(b.value), 'data-value': b.value }, b.label)),
      ),
    );
    d.addEventListener('cancel', (e) => {
      e.preventDefault();
      done(null);
    });
    document.body.append(d);
    d.showModal();
  });
}

// xterm.js writes its geometry and colours into <style> elements, which a
// strict style-src refuses. Mirror each such element into a constructed style
// sheet (allowed by the policy) and keep it in step with later changes.
export function mirrorInlineStyles() {
  const sheets = new Map();
  const sync = (el) => {
    let sheet = sheets.get(el);
    if (!sheet) {
      sheet = new CSSStyleSheet();
      sheets.set(el, sheet);
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
      new MutationObserver(() => sheet.replaceSync(el.textContent || '')).observe(el, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    }
    sheet.replaceSync(el.textContent || '');
  };
  const drop = (el) => {
    const sheet = sheets.get(el);
    if (!sheet) return;
    sheets.delete(el);
    document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== sheet);
  };
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.nodeName === 'STYLE') sync(n);
        else if (n.querySelectorAll) n.querySelectorAll('style').forEach(sync);
      }
      for (const n of r.removedNodes) {
        if (n.nodeName === 'STYLE') drop(n);
        else if (n.querySelectorAll) n.querySelectorAll('style').forEach(drop);
      }
    }
  }).observe(document.documentElement, { childList: true, subtree: true });
}
