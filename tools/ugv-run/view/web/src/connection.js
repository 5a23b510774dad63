// The WebSocket to ugv-run: JSON messages in, short text commands out.
// Reconnects after a lost connection (the run may have been restarted).
export function connect({ onMessage, onStatus }) {
  const url = `ws://${location.host}/ws`;
  let socket = null;
  function open() {
    socket = new WebSocket(url);
    socket.onopen = () => onStatus('connected');
    socket.onmessage = (event) => onMessage(JSON.parse(event.data));
    socket.onclose = () => {
      onStatus('disconnected');
      setTimeout(open, 2000);
    };
  }
  open();
  return {
    send(command) {
      if (socket && socket.readyState === WebSocket.OPEN) socket.send(command);
    },
  };
}
