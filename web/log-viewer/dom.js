// @ts-check
// Small page helpers of the viewer: elements, buttons, the clipboard.

/**
 * @param {string} tag
 * @param {string | null} [cls]
 * @param {string | null} [text]
 * @returns {HTMLElement}
 */
export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
}

/**
 * A small toolbar button with an icon, a label for assistive technology and optional text.
 * @param {string} cls
 * @param {string} label
 * @param {string | null} icon
 * @param {string} [text]
 * @returns {HTMLButtonElement}
 */
export function button(cls, label, icon, text) {
  const b = /** @type {HTMLButtonElement} */ (el('button', 'btn btn-sm btn-ghost ' + cls));
  b.type = 'button';
  b.setAttribute('aria-label', label);
  b.title = label;
  if (icon) {
    const i = el('i', 'bi ' + icon);
    i.setAttribute('aria-hidden', 'true');
    b.appendChild(i);
  }
  if (text) b.appendChild(document.createTextNode(' ' + text));
  return b;
}

/**
 * Copies text, through a hidden text area where the clipboard interface is not offered
 * (pages not served over a secure origin).
 * @param {string} text
 * @returns {Promise<void>}
 */
export function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) return navigator.clipboard.writeText(text);
  return new Promise(function (resolve, reject) {
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.style.position = 'fixed';
    ta.style.opacity = '0';
    document.body.appendChild(ta);
    ta.select();
    const ok = document.execCommand('copy');
    ta.remove();
    if (ok) resolve();
    else reject(new Error('the browser refused to copy'));
  });
}

/**
 * A message of a thrown value.
 * @param {unknown} e
 */
export function errorText(e) {
  return e instanceof Error ? e.message : String(e);
}
