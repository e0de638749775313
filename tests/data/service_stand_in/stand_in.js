// A stand-in for the local API servers: speaks the routes the probes read, listens where PORT and
// HOST say, records how it was started, and misbehaves as its settings file asks.
//
// Started as `node <entry>` where the entry is `require(<this file>)(<settings file>, <identity>)`.
// Settings (JSON, all optional): {"<identity>": {"ready_after_ms": N, "exit_code": C,
// "listen": false, "ignore_sigterm": true, "answer_as": "netease"|"qq"|"none"}}, plus
// "record_dir": where "<identity>-<pid>.json" is written; a file "mute-<pid>" there silences it.
'use strict';
const fs = require('fs');
const http = require('http');

module.exports = function standIn(settingsFile, identity) {
  let all = {};
  try {
    all = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  } catch (e) {
    all = {};
  }
  const mode = all[identity] || {};
  const record = {
    identity,
    pid: process.pid,
    argv: process.argv,
    cwd: process.cwd(),
    env: process.env,
  };
  if (all.record_dir) {
    fs.writeFileSync(`${all.record_dir}/${identity}-${process.pid}.json`, JSON.stringify(record));
  }
  console.log(`stand-in ${identity} started pid=${process.pid}`);
  // A file "<identity>-<pid>.sigterm" in record_dir tells that the termination request came.
  if (mode.ignore_sigterm) {
    process.on('SIGTERM', () => {
      console.log('stand-in ignores SIGTERM');
      if (all.record_dir) fs.writeFileSync(`${all.record_dir}/${identity}-${process.pid}.sigterm`, '');
    });
  }
  if (mode.exit_code !== undefined) {
    console.error(`stand-in ${identity} exits with ${mode.exit_code}`);
    process.exit(mode.exit_code);
  }
  const answerAs = mode.answer_as || identity;
  const started = Date.now();
  const send = (res, status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  const server = http.createServer((req, res) => {
    const path = req.url.split('?')[0];
    // A test can silence one running stand-in (it then answers 404 to everything).
    if (all.record_dir && fs.existsSync(`${all.record_dir}/mute-${process.pid}`)) return send(res, 404, { code: 404 });
    if (Date.now() - started < (mode.ready_after_ms || 0)) return send(res, 503, { code: 503 });
    if (answerAs === 'netease') {
      if (path === '/inner/version') return send(res, 200, { code: 200, data: { version: '4.40.0' } });
      if (path === '/login/qr/key') return send(res, 200, { code: 200, data: { unikey: 'stand-in-key' } });
      if (path === '/login/status') return send(res, 200, { code: 200, data: {} });
    } else if (answerAs === 'qq') {
      if (path === '/login/channels') return send(res, 200, { code: 200, data: { channels: ['qq', 'wx'] } });
      if (path === '/login/status') return send(res, 200, { code: 200, data: {} });
    }
    return send(res, 404, { code: 404 });
  });
  if (mode.listen === false) {
    setInterval(() => {}, 1000);
    return;
  }
  server.listen(Number(process.env.PORT), process.env.HOST, () => {
    console.log(`stand-in ${identity} listening on ${process.env.HOST}:${process.env.PORT}`);
  });
};
