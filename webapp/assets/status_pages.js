// Shared pieces of the status and product pages: fetching a management route and building
// elements from its values (always as text, never as markup).
(function () {
  'use strict';

  async function getJson(path) {
    const reply = await fetch(path, { headers: { Accept: 'application/json' }, cache: 'no-store' });
    if (!reply.ok) throw new Error(path + ' answered ' + reply.status);
    return reply.json();
  }

  // el('td', {class: 'x', 'data-id': 'y'}, 'text', childElement, ...)
  function el(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
    for (const child of children) {
      if (child === null || child === undefined) continue;
      node.append(child instanceof Node ? child : String(child));
    }
    return node;
  }

  function replaceChildren(node, children) {
    node.replaceChildren(...children);
  }

  function setText(id, value) {
    const node = document.getElementById(id);
    if (node) node.textContent = value === undefined || value === null || value === '' ? '—' : String(value);
  }

  // A labelled usage bar: "label  used / total unit (percent %)".
  function meter(label, percent, detail) {
    const p = Math.max(0, Math.min(100, Number(percent) || 0));
    const level = p >= 90 ? 'high' : p >= 70 ? 'mid' : 'low';
    return [
      el('div', { class: 'meter-head' }, el('span', {}, label), el('span', { class: 'meter-value' }, detail)),
      el('div', { class: 'bar', role: 'progressbar', 'aria-valuenow': String(p), 'aria-valuemin': '0', 'aria-valuemax': '100' },
        el('div', { class: 'fill ' + level, style: 'width:' + p + '%' })),
    ];
  }

  function gb(value) {
    return (Number(value) || 0).toFixed(1) + ' GB';
  }

  function showError(id, error) {
    const node = document.getElementById(id);
    if (!node) return;
    node.hidden = !error;
    node.textContent = error ? 'Could not read the server: ' + error.message : '';
  }

  function definitionList(node, pairs) {
    const items = [];
    for (const [term, value] of pairs) {
      items.push(el('dt', {}, term));
      items.push(el('dd', {}, value === undefined || value === null || value === '' ? '—' : value));
    }
    replaceChildren(node, items);
  }

  window.OstrelPages = { getJson, el, replaceChildren, setText, meter, gb, showError, definitionList };
})();
