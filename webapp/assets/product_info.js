// The product information page: GET /mgmt-api/productInfo, shown as a person reads it.
(function () {
  'use strict';
  const { getJson, el, replaceChildren, showError, definitionList, gb } = window.OstrelPages;

  const CAPABILITIES = {
    gpu_inference: 'GPU inference',
    cpu_offload: 'Inference on the processor',
    image_gen: 'Image generation',
  };
  const REASONS = {
    no_nvidia_gpu: 'no NVIDIA GPU was found',
    no_nvidia_driver: 'no NVIDIA driver is installed',
    driver_cuda_too_old: 'the NVIDIA driver is too old',
    gpu_arch_unsupported: 'the GPU is too old for this build',
    gpu_backend_not_loaded: 'the CUDA backend did not load',
    cpu_backend_not_loaded: 'the CPU backend did not load',
    media_engine_not_loaded: 'the image generation library is not installed',
    gpu_inference_unavailable: 'it needs GPU inference',
  };
  const ADVICE = {
    os_best_effort: 'Ostrel should work; if something fails, try a supported distribution.',
    os_unsupported: 'Use a current Linux distribution.',
    no_nvidia_driver: 'Install the NVIDIA driver to use an NVIDIA GPU.',
    driver_cuda_too_old: 'Update the NVIDIA driver.',
    gpu_arch_ptx: 'The first start of a model takes longer; later starts are fast.',
    gpu_arch_unsupported: 'Models run on the processor instead.',
    gpu_vendor_unsupported: 'Models run on the processor.',
    gpu_backend_not_loaded: 'Reinstall Ostrel.',
    cpu_backend_not_loaded: 'Reinstall Ostrel.',
    media_engine_not_loaded: 'Install the stable-diffusion library beside the program to generate images.',
    webview2_missing: 'Install WebKitGTK (libwebkit2gtk-4.1-0) to open Ostrel windows.',
  };

  function showConclusion(list) {
    replaceChildren(document.getElementById('conclusion'), list.map((c) => {
      const name = CAPABILITIES[c.id] || c.id;
      const text = c.status === 'ok' ? name + ': available'
                                     : name + ': unavailable (' + (REASONS[c.reason] || c.reason) + ')';
      return el('li', { class: 'verdict ' + c.status, 'data-id': c.id, 'data-status': c.status, 'data-reason': c.reason },
        text);
    }));
  }

  function showDiagnostics(list) {
    replaceChildren(document.getElementById('diagnostics'), list.map((d) =>
      el('li', { class: 'diagnostic ' + d.level, 'data-code': d.code },
        el('span', { class: 'badge ' + d.level }, d.level),
        el('span', { class: 'message' }, d.message),
        ADVICE[d.code] ? el('span', { class: 'advice' }, ADVICE[d.code]) : null)));
    document.getElementById('diagnostics-none').hidden = list.length > 0;
  }

  function showDevices(list) {
    replaceChildren(document.getElementById('devices'), list.map((d) => el('tr', { 'data-vendor': d.vendor },
      el('td', {}, d.vendor), el('td', {}, d.name), el('td', {}, d.memoryGB > 0 ? gb(d.memoryGB) : '—'),
      el('td', {}, d.computeCap ? d.computeCap + ' (' + d.archSupport + ')' : '—'),
      el('td', {}, el('span', { class: 'badge ' + d.status }, d.status.replace('_', ' '))))));
    document.getElementById('devices-none').hidden = list.length > 0;
  }

  function componentDetails(c) {
    if (c.error) return c.error;
    if (c.devices) return c.devices.join(', ');
    if (c.cudaMax) return 'supports CUDA ' + c.cudaMax;
    if (c.path) return c.path;
    return '';
  }

  function showComponents(list) {
    replaceChildren(document.getElementById('components'), list.map((c) => el('tr', { 'data-id': c.id },
      el('td', {}, c.name), el('td', { class: 'version' }, c.version || '—'),
      el('td', {}, el('span', { class: 'badge ' + c.status }, c.status)),
      el('td', { class: 'details' }, componentDetails(c)))));
  }

  function show(report) {
    showConclusion(report.conclusion || []);
    showDiagnostics(report.diagnostics || []);
    const p = report.product || {};
    definitionList(document.getElementById('product'), [
      ['Name', p.name], ['Version', p.version + ' (' + p.buildConfig + ')'], ['Built', p.buildDate],
      ['Installed in', p.installDir], ['By', p.team]]);
    const os = report.os || {};
    const cpu = report.cpu || {};
    definitionList(document.getElementById('system'), [
      ['Operating system', os.name], ['Kernel', os.kernel], ['Support', (os.supported || '').replace('_', ' ')],
      ['Processors', cpu.coreCount + ' logical, ' + cpu.allocatedCoreCount + ' available to Ostrel']]);
    showDevices(report.devices || []);
    showComponents(report.components || []);
    const cap = report.capacity || {};
    const est = cap.estimate || { gpu: {}, cpuOffload: {} };
    definitionList(document.getElementById('capacity'), [
      ['GPU memory', gb(cap.vramGB)], ['Main memory', gb(cap.ramGB)],
      ['Models on the GPU', 'up to ' + (est.gpu.q8 || 0) + 'B at q8, ' + (est.gpu.q4 || 0) + 'B at q4'],
      ['Models on the processor', 'up to ' + (est.cpuOffload.q8 || 0) + 'B at q8, ' + (est.cpuOffload.q4 || 0) + 'B at q4'],
      ['Model folder', cap.modelsDir + ' · ' + gb(cap.modelsDiskFreeGB) + ' free']]);
    document.body.dataset.loaded = 'product';
  }

  async function load(refresh) {
    try {
      show(await getJson('/mgmt-api/productInfo' + (refresh ? '?refresh=1' : '')));
      showError('product-error', null);
    } catch (error) {
      showError('product-error', error);
    }
  }

  document.addEventListener('DOMContentLoaded', () => {
    load(false);
    document.getElementById('product-refresh').addEventListener('click', (event) => {
      event.preventDefault();
      load(true);
    });
  });
})();
