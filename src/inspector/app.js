'use strict';
// Placeholder page: shows the tunnel's state as text.
fetch('/api/state')
  .then((r) => r.json())
  .then((s) => { document.getElementById('state').textContent = JSON.stringify(s, null, 2); });
