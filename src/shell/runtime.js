// The window's part of the page. While files are dragged over an element marked
// [data-file-drop-target] it carries the class "file-drop-target-active"; a drop elsewhere is
// refused. Dropped paths never reach the page: on a drop over a target the window is told, and
// it queues the paths it received from the desktop itself.
(() => {
  const activeClass = 'file-drop-target-active';
  let active = null;

  // The desktop offers files as "Files" and as a list of file URIs.
  const carriesFiles = (event) => {
    const types = Array.from(event.dataTransfer?.types ?? []);
    return types.includes('Files') || types.includes('text/uri-list');
  };
  const targetOf = (event) =>
    event.target instanceof Element ? event.target.closest('[data-file-drop-target]') : null;
  const mark = (element) => {
    if (active === element) return;
    active?.classList.remove(activeClass);
    active = element;
    active?.classList.add(activeClass);
  };

  const onDragOver = (event) => {
    if (!carriesFiles(event)) return;
    const target = targetOf(event);
    mark(target);
    if (target) {
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
    } else {
      event.dataTransfer.dropEffect = 'none';
    }
  };
  addEventListener('dragenter', onDragOver, true);
  addEventListener('dragover', onDragOver, true);
  // Leaving the window: no element is entered next.
  addEventListener('dragleave', (event) => { if (!event.relatedTarget) mark(null); }, true);
  addEventListener('dragend', () => mark(null), true);
  addEventListener('drop', (event) => {
    const target = targetOf(event);
    mark(null);
    if (!carriesFiles(event)) return;
    event.preventDefault();
    if (target) window.webkit?.messageHandlers?.vireDrop?.postMessage('drop');
  }, true);
})();
