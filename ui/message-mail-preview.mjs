// The personal mail preview of the batch dialogs: the practice's mail as the
// patient will see it, in a sandboxed frame that runs no script and loads
// nothing from outside (images only as data URLs). The frame may share the
// page's origin only so that its height can follow the document; scripts
// stay off. One frame at a time: rendering again or clearing disposes it.
import { renderPracticeMailPreview, showPreviewFrame } from './email-core.mjs';

const FRAME_STYLE = '<style>html{overflow:hidden}body{overflow-wrap:anywhere}</style>';

export function createMessageMailPreview(host) {
  if (!host || typeof host.ownerDocument !== 'object') throw new Error('message_mail_preview_host_missing');
  const doc = host.ownerDocument;
  const win = doc.defaultView;
  let disposeCurrent = null;

  function clear() {
    disposeCurrent?.();
    disposeCurrent = null;
  }

  function render({ subject, text, senderName, layout, layoutValues }) {
    clear();
    const mail = { subject, text, senderName: senderName || 'Ihre Praxis', layoutValues: layoutValues ?? {} };
    if (layout !== undefined && layout !== null) mail.layout = layout;
    const html = renderPracticeMailPreview(mail).html;
    const at = html.indexOf('<head>');
    if (at < 0) throw new Error('message_mail_preview_head_missing');
    const wrapper = doc.createElement('div');
    wrapper.className = 'message-mail-preview';
    wrapper.tabIndex = 0;
    wrapper.setAttribute('role', 'group');
    wrapper.setAttribute('aria-label', 'Persönliche E-Mail-Vorschau');
    const frame = doc.createElement('iframe');
    frame.className = 'message-mail-preview-frame';
    frame.title = 'E-Mail im Praxislayout';
    wrapper.append(frame);

    let observer = null;
    let pending = 0;
    const measure = () => {
      pending = 0;
      const body = frame.contentDocument?.body;
      if (!body) return;
      const border = frame.offsetHeight - frame.clientHeight;
      frame.style.height = `${body.scrollHeight + border}px`;
    };
    const onLoad = () => {
      measure();
      const body = frame.contentDocument?.body;
      if (!body || typeof win.ResizeObserver !== 'function') return;
      observer?.disconnect();
      observer = new win.ResizeObserver(() => {
        if (!pending) pending = win.requestAnimationFrame(measure);
      });
      observer.observe(body);
    };
    frame.addEventListener('load', onLoad);
    showPreviewFrame(frame, `${html.slice(0, at + 6)}${FRAME_STYLE}${html.slice(at + 6)}`, { allowSameOrigin: true });
    disposeCurrent = () => {
      frame.removeEventListener('load', onLoad);
      observer?.disconnect();
      if (pending) win.cancelAnimationFrame(pending);
      wrapper.remove();
    };
    return wrapper;
  }

  return { render, clear };
}
