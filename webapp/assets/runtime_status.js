// The runtime status page: GET /mgmt-api/systemStatus, shown and refreshed every few seconds.
(function () {
  'use strict';
  const { getJson, el, replaceChildren, setText, meter, gb, showError } = window.OstrelPages;
  const REFRESH_MS = 3000;

  const STATE_WORDS = {
    not_loaded: 'Not loaded', loading: 'Loading', idle: 'Idle', running: 'Running', stopping: 'Stopping',
  };
  const GATEWAY_WORDS = {
    unregistered: 'Not registered', down: 'Off', connecting: 'Connecting…', connected: 'Connected',
    disconnected: 'Disconnected',
  };

  function showServer(server) {
    setText('server-status', server.status === 'running' ? 'Running' : 'Stopped');
    setText('server-version', server.version);
    setText('server-endpoint', server.endpoint);
    setText('server-uptime', server.uptime);
    const gateway = document.getElementById('server-gateway');
    gateway.textContent = GATEWAY_WORDS[server.gatewayStatus] || server.gatewayStatus;
    gateway.dataset.status = server.gatewayStatus;
    setText('server-ostrel-id', server.ostrelId || 'not registered');
  }

  function showUsage(usage) {
    const cpu = usage.cpu || {};
    replaceChildren(document.getElementById('usage-cpu'),
      meter('Processor', cpu.percent, cpu.coreCount + ' logical processors'));
    const mem = usage.memory || {};
    replaceChildren(document.getElementById('usage-memory'),
      meter('Memory', mem.percent, gb(mem.usedGB) + ' of ' + gb(mem.totalGB) + ' (' + (mem.percent || 0) + ' %)'));
    const disk = usage.storage || {};
    const diskPercent = disk.totalGB > 0 ? Math.round(disk.usedGB * 100 / disk.totalGB) : 0;
    replaceChildren(document.getElementById('usage-storage'),
      meter('Model folder disk', diskPercent,
        disk.totalGB > 0 ? gb(disk.freeGB) + ' free of ' + gb(disk.totalGB) + ' · ' + disk.modelDirPath
                         : 'unavailable · ' + disk.modelDirPath));
    const gpus = (usage.gpu || []).map((g) => el('div', { class: 'meter gpu' },
      ...meter('GPU ' + g.index + ' · ' + g.name + ' · ' + (g.computePercent || 0) + ' % busy', g.memoryPercent,
        gb(g.memoryUsedGB) + ' of ' + gb(g.memoryTotalGB) + ' memory')));
    if (gpus.length === 0) gpus.push(el('p', { class: 'muted', id: 'usage-no-gpu' }, 'No NVIDIA GPU: models run on the processor.'));
    replaceChildren(document.getElementById('usage-gpus'), gpus);
  }

  function contextCell(entry) {
    if (!entry.isLoaded || !entry.contextSize) return el('td', { class: 'context' }, '—');
    const p = Math.round(entry.contextUsed * 100 / entry.contextSize);
    return el('td', { class: 'context' }, entry.contextUsed + ' / ' + entry.contextSize,
      el('div', { class: 'bar small' }, el('div', { class: 'fill low', style: 'width:' + p + '%' })));
  }

  // GPU layers of a loaded model; layers whose device the library cannot tell are named apart.
  function layersCell(entry) {
    if (!entry.isLoaded) return el('td', { class: 'layers' }, entry.totalLayers ? entry.totalLayers + ' layers' : '—');
    const unknown = entry.gpuLayersUnknown > 0 ? ' (' + entry.gpuLayersUnknown + ' unknown)' : '';
    return el('td', { class: 'layers' }, (entry.gpuLayersActual || 0) + ' of ' + (entry.totalLayers || 0) + unknown);
  }

  function showInstances(list) {
    const rows = list.map((entry) => el('tr', { 'data-nuvik-id': entry.nuvikId },
      el('td', { class: 'id' }, entry.nuvikId),
      el('td', { class: 'name' }, entry.name || entry.nuvikId),
      el('td', { class: 'model' }, entry.modelName || entry.modelId || '—'),
      el('td', { class: 'state' }, el('span', { class: 'badge ' + entry.status, 'data-status': entry.status },
        STATE_WORDS[entry.status] || entry.status)),
      contextCell(entry),
      el('td', { class: 'generations' }, entry.generationIndex || 0),
      layersCell(entry)));
    replaceChildren(document.getElementById('instances'), rows);
    document.getElementById('instances-empty').hidden = rows.length > 0;
  }

  async function refresh() {
    try {
      const status = await getJson('/mgmt-api/systemStatus');
      showServer(status.server || {});
      showUsage(status.usage || {});
      showInstances(status.nuvikList || []);
      showError('status-error', null);
      setText('status-updated', 'updated ' + new Date().toLocaleTimeString());
      document.body.dataset.loaded = 'status';
    } catch (error) {
      showError('status-error', error);
    }
  }

  document.addEventListener('DOMContentLoaded', () => {
    refresh();
    setInterval(refresh, REFRESH_MS);
  });
})();
