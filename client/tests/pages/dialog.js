// The page side of the web dialog tests: messages are reported back with the
// frame they reached, and ask() hands a command's answer back.
window.util = {
  message: {
    onMessage: function (name, params) {
      window.native.query('Received', JSON.stringify([window.name || 'main', name, params]));
    }
  }
};
function ask(command, params) {
  window.native.query('Answer', window.native.query(command, params));
}
