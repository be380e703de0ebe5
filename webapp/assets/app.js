// Fills the elements that name a management route in data-source with its JSON reply.
(function () {
  'use strict';

  async function fetchJson(path) {
    const reply = await fetch(path, { headers: { Accept: 'application/json' } });
    const text = await reply.text();
    try {
      return { ok: reply.ok, status: reply.status, body: JSON.parse(text) };
    } catch (e) {
      return { ok: reply.ok, status: reply.status, body: text };
    }
  }

  function show(element, value) {
    element.textContent = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
  }

  async function fill(element) {
    try {
      const reply = await fetchJson(element.dataset.source);
      show(element, reply.body);
    } catch (e) {
      show(element, 'unavailable: ' + e.message);
    }
  }

  function wireProbe() {
    const form = document.getElementById('probe');
    if (!form) return;
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const out = document.getElementById('probe-reply');
      try {
        const reply = await fetchJson(form.elements.path.value);
        show(out, reply.status + '\n' + (typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body, null, 2)));
      } catch (e) {
        show(out, 'failed: ' + e.message);
      }
    });
  }

  // In the desktop program's frameless window (it provides window.chrome.webview): the page
  // header moves the window and carries its minimise, maximise and close buttons.
  function wireWindowControls() {
    const webview = window.chrome && window.chrome.webview;
    const header = document.querySelector('header.top');
    if (!webview || typeof webview.postMessage !== 'function' || !header) return;
    const post = (message) => webview.postMessage(message);
    const controls = document.createElement('span');
    controls.className = 'window-controls';
    [['minimize', '\u2212', 'Minimise'], ['maximize', '\u25A1', 'Maximise'], ['close', '\u2715', 'Close']]
      .forEach(([message, glyph, label]) => {
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = glyph;
        button.title = label;
        button.dataset.window = message;
        button.addEventListener('click', () => post(message));
        controls.appendChild(button);
      });
    header.appendChild(controls);
    header.addEventListener('mousedown', (event) => {
      if (event.button === 0 && !event.target.closest('a, button')) post('dragstart');
    });
    document.body.classList.add('in-window');
  }

  document.addEventListener('DOMContentLoaded', () => {
    wireWindowControls();
    document.querySelectorAll('[data-source]').forEach(fill);
    wireProbe();
  });
})();
