/*
 * Assembles the admin page on first use from three constant texts (style, body markup and script)
 * and hands out the same string from then on. The hashes in the page's policy are taken over the
 * same bytes that later go between the style and script tags, so nothing may be added around them
 * there. In the browser the script finds its elements by id, so the ids in the markup and in the
 * script have to change together.
 */
#include "http/api/admin_page.h"

#include <openssl/sha.h>

#include "ledger/base64.h"

namespace http {
namespace server3 {

namespace {

// The rule on html:not(.shown) keeps the body hidden until the script adds that class, so a
// browser that runs no script displays nothing. The grid has four columns: a plain panel takes
// one, wide takes two and full takes the row; at 899 px or less there is one column. The newline
// after the opening delimiter belongs to the text and is hashed with it.
const char kStyle[] = R"CSS(
html { color-scheme: light; }
html:not(.shown) body { display: none; }
body { margin: 0; font-family: system-ui, sans-serif; background: #f4f6f8; color: #1c2430; }
header { position: sticky; top: 0; z-index: 1; background: #ffffff; border-bottom: 1px solid #d5dbe2; }
header div, main { max-width: 1280px; margin: 0 auto; padding: 12px 20px; box-sizing: border-box; }
h1 { margin: 0; font-size: 22px; }
header p { margin: 4px 0 0; color: #56606c; font-size: 14px; }
.grid { display: grid; grid-template-columns: repeat(4, minmax(0, 1fr)); gap: 16px; }
.panel { background: #ffffff; border: 1px solid #d5dbe2; border-radius: 8px; padding: 14px; min-width: 0; }
.wide { grid-column: span 2; }
.full { grid-column: 1 / -1; }
@media (max-width: 899px) {
  .grid { grid-template-columns: minmax(0, 1fr); }
  .wide, .full { grid-column: auto; }
}
h2 { margin: 0 0 8px; font-size: 14px; color: #56606c; font-weight: 600; }
.value { font-size: 24px; font-weight: 600; overflow-wrap: anywhere; }
.line { margin-top: 6px; font-size: 13px; color: #56606c; overflow-wrap: anywhere; }
.success { color: #1a7f37; }
.error { color: #c62828; }
table { width: 100%; border-collapse: collapse; font-size: 13px; font-weight: 400; }
th, td { text-align: left; padding: 4px 6px; border-bottom: 1px solid #e6eaee; overflow-wrap: anywhere; }
.controls { display: flex; flex-wrap: wrap; gap: 8px; }
.controls input { flex: 1 1 200px; padding: 6px; }
.commands { display: flex; flex-wrap: wrap; gap: 6px; margin: 10px 0; }
button { padding: 6px 12px; cursor: pointer; }
pre { background: #f0f2f5; padding: 10px; border-radius: 6px; white-space: pre-wrap; overflow-wrap: anywhere; min-height: 40px; }
)CSS";

// The frame test returns before a handler or timer is set. refresh waits for its three answers
// together: if one fails, the panels keep their former values and the error goes to the output
// box. short leaves up to 22 characters alone; a text of 64 becomes its first 12, three dots and
// its last 6. run encodes both form values, so an & or + inside a key neither splits nor alters
// it.
const char kScript[] = R"JS(
(function () {
  'use strict';
  if (window.top !== window.self) {
    document.documentElement.replaceChildren();
    return;
  }
  document.documentElement.classList.add('shown');

  function byId(id) { return document.getElementById(id); }
  function missing(v) { return v === undefined || v === null || v === ''; }
  function number(v) {
    if (missing(v)) return '-';
    var n = Number(v);
    return isFinite(n) ? String(n) : '-';
  }
  function short(v) {
    if (missing(v)) return '-';
    v = String(v);
    return v.length <= 22 ? v : v.slice(0, 12) + '...' + v.slice(-6);
  }
  function orDash(v) { return missing(v) ? '-' : String(v); }
  function setText(id, text) { byId(id).textContent = text; }

  function fillTable(id, rows, columns) {
    var box = byId(id);
    box.replaceChildren();
    rows = Array.isArray(rows) ? rows.slice(0, 8) : [];
    if (!rows.length) { box.textContent = 'None'; return; }
    var table = document.createElement('table');
    var head = table.insertRow();
    columns.forEach(function (c) {
      var th = document.createElement('th');
      th.textContent = c[0];
      head.appendChild(th);
    });
    rows.forEach(function (row) {
      var tr = table.insertRow();
      columns.forEach(function (c) { tr.insertCell().textContent = c[1](row || {}); });
    });
    box.appendChild(table);
  }

  function fill(e, u, p) {
    setText('latest', orDash(e.latest_block_id));
    setText('latest-line', 'Sync ' + number(e.sync_progress) + '% / Genesis ' + orDash(e.genesis_match));
    setText('wallet', number(e.wallet_balance) + ' VNL');
    setText('wallet-line', short(e.public_key));
    setText('network', missing(e.local_peers) ? '0' : String(e.local_peers));
    var sync = byId('network-line');
    sync.textContent = 'Peer sync ' + orDash(e.peer_sync);
    sync.className = 'line ' + (e.peer_sync === 'yes' ? 'success' : 'error');
    setText('supply', number(e.issued_supply) + ' VNL');
    setText('supply-line', 'Ledger ' + number(e.ledger_balance_total) + ' VNL');
    fillTable('users', u.users, [
      ['Name', function (r) { return orDash(r.name); }],
      ['Balance', function (r) { return number(r.balance); }],
      ['Address', function (r) { return short(r.public_key); }]
    ]);
    fillTable('peers', p.peers, [
      ['URL', function (r) { return orDash(r.url); }],
      ['Reachable', function (r) { return orDash(r.reachable); }],
      ['Block', function (r) { return orDash(r.latest_block_id); }],
      ['Score', function (r) { return orDash(r.score); }]
    ]);
  }

  function getJson(path) {
    return fetch(path, { cache: 'no-store', credentials: 'same-origin' }).then(function (r) {
      if (r.status < 200 || r.status > 299) throw new Error(path + ' returned ' + r.status);
      return r.json();
    });
  }

  function refresh() {
    Promise.all([getJson('/api/exchange/status'), getJson('/api/network/users'), getJson('/api/peers')])
      .then(function (a) { fill(a[0] || {}, a[1] || {}, a[2] || {}); })
      .catch(function (err) { setText('output', 'Refresh failed: ' + err.message); });
  }

  function run() {
    var command = byId('command').value.trim();
    if (!command) return;
    var body = 'api_key=' + encodeURIComponent(byId('key').value) + '&command=' + encodeURIComponent(command);
    fetch('/api/admin/command', {
      method: 'POST',
      cache: 'no-store',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: body
    }).then(function (r) { return r.text(); }).then(function (text) {
      var shown = text;
      try { shown = JSON.stringify(JSON.parse(text), null, 2); } catch (ignored) { shown = text; }
      setText('output', shown);
    }).catch(function (err) { setText('output', 'Command failed: ' + err.message); });
  }

  byId('run').addEventListener('click', run);
  byId('command').addEventListener('keydown', function (ev) { if (ev.key === 'Enter') run(); });
  Array.prototype.forEach.call(document.querySelectorAll('.commands button'), function (b) {
    b.addEventListener('click', function () {
      byId('command').value = b.getAttribute('data-command');
      run();
    });
  });
  refresh();
  setInterval(refresh, 5000);
})();
)JS";

// The body element stays open here: build_page puts the script before the closing tag, so the
// elements exist when the script looks them up. Each data-command word goes to the command route
// and has to be one its table knows. The angle brackets in the hint are entities, or the browser
// would take the word between them for a tag.
const char kBody[] = R"HTML(<body>
<header><div><h1>Varnel Admin</h1>
<p>Node management console. Use an SSH tunnel or protected network for remote access.</p></div></header>
<main><div class="grid">
<section class="panel"><h2>Latest Block</h2><div class="value" id="latest">-</div><div class="line" id="latest-line"></div></section>
<section class="panel"><h2>Wallet</h2><div class="value" id="wallet">-</div><div class="line" id="wallet-line"></div></section>
<section class="panel"><h2>Network</h2><div class="value" id="network">-</div><div class="line" id="network-line"></div></section>
<section class="panel"><h2>Supply</h2><div class="value" id="supply">-</div><div class="line" id="supply-line"></div></section>
<section class="panel wide"><h2>Users</h2><div class="value" id="users">-</div></section>
<section class="panel wide"><h2>Peers</h2><div class="value" id="peers">-</div></section>
<section class="panel full"><h2>Command</h2>
<div class="controls"><input type="password" id="key" placeholder="admin_api_key" autocomplete="off">
<input type="text" id="command" placeholder="status, users, mempool, blockchain, peers, exchange, accounts" autocomplete="off">
<button type="button" id="run">Run</button></div>
<div class="commands"><button type="button" data-command="status">status</button><button type="button" data-command="network">network</button><button type="button" data-command="sync">sync</button><button type="button" data-command="recover">recover</button><button type="button" data-command="users">users</button><button type="button" data-command="mempool">mempool</button><button type="button" data-command="blockchain">blockchain</button><button type="button" data-command="peers">peers</button><button type="button" data-command="exchange">exchange</button><button type="button" data-command="accounts">accounts</button></div>
<pre id="output">Configure settings.dat with admin_api_key:&lt;secret&gt; to enable command execution.</pre>
</section>
</div></main>
)HTML";

// "'sha256-...'" for a CSP source list.
std::string csp_hash(const char* text, std::size_t size) {
    // The policy needs the base64 form of the raw digest bytes, not of their hex text.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text), size, digest);
    return "'sha256-" + base64_encode(digest, SHA256_DIGEST_LENGTH) + "'";
}

std::string build_page() {
    // The 1 taken off is the closing zero byte: for an array holding "ab" sizeof is 3 and the hash
    // covers 2 bytes. This works only while both texts are arrays, as sizeof a pointer would give
    // the pointer's size. default-src 'none' blocks what no other directive admits, so a font, for
    // example, would need an entry of its own.
    const std::string policy = "default-src 'none'; script-src " + csp_hash(kScript, sizeof kScript - 1) +
                               "; style-src " + csp_hash(kStyle, sizeof kStyle - 1) +
                               "; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'";
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // A policy in a meta element governs only what the parser meets after it, so it has to come
    // before the style and the script. Its sources use single quotes, which lets it stand
    // unescaped in the double-quoted attribute.
    page += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>Varnel Admin</title>\n<style>";
    // Not even a line break may go between the tag and the text: one more byte changes the hash,
    // and the browser then refuses the style.
    page += kStyle;
    page += "</style>\n</head>\n";
    page += kBody;
    page += "<script>";
    // The same holds for the script, which also must not contain its own closing tag, since the
    // parser would end the element there.
    page += kScript;
    page += "</script>\n</body>\n</html>\n";
    return page;
}

}  // namespace

const std::string& admin_page_html() {
    // The local static is built by the first call, and calls from other threads wait until it is
    // done. The reference stays valid until the program ends.
    static const std::string page = build_page();
    return page;
}

}  // namespace server3
}  // namespace http
