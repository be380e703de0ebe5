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

  document.addEventListener('DOMContentLoaded', () => {
    document.querySelectorAll('[data-source]').forEach(fill);
    wireProbe();
  });
})();
