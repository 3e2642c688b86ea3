#!/usr/bin/env node
// Regenerates whatwg_relative_cases.json: each (input, base) pair resolved by
// Node's URL class, written down so the C++ test can compare without Node.
//   node tests/http/gen_whatwg_relative_cases.js > tests/http/whatwg_relative_cases.json
'use strict';

const pairs = [
  // peer URLs and their profile and endpoint references
  ['p/dev/', 'http://h:9000/api'],
  ['p/dev/', 'http://h:9000/api/'],
  ['p/dev/', 'http://127.0.0.1:9000/'],
  ['p/dev/', 'http://127.0.0.1:9000'],
  ['v1/capabilities', 'http://127.0.0.1:9000/p/dev/'],
  ['v1/runs/run-1/stop', 'https://peer.example/api/v2/'],
  ['v1/runs/x', 'https://peer.example/api/v2?token=1#frag'],
  // dot segments
  ['../x', 'http://a/b/c/d'],
  ['../../../../x', 'http://a/b/c/d'],
  ['./x/./y/../z', 'http://a/b/c/'],
  ['%2e%2E/x', 'http://a/b/c/'],
  ['.', 'http://a/b/c'],
  ['..', 'http://a/b/c/'],
  // queries, fragments, empty
  ['?q=1', 'http://a/b/c?old#f'],
  ['#frag', 'http://a/b/c?old#f'],
  ['', 'http://a/b/c?old#f'],
  ['  ', 'http://a/b/c?old'],
  ['x?y#z', 'http://a/b/c'],
  // absolute paths and network-path references
  ['/root', 'http://u:p@a:81/b/c'],
  ['//other:82/z', 'https://a/b'],
  ['\\\\other\\z', 'http://a/b'],
  ['\\x', 'http://a/b/c'],
  ['//', 'http://a/b'],
  ['///x', 'http://a/b'],
  // same special scheme without slashes stays relative; others are absolute
  ['http:x', 'http://a/b/c'],
  ['http:/x', 'http://a/b/c'],
  ['https:x', 'http://a/b/c'],
  ['ftp://f/x', 'http://a/b'],
  ['mailto:me', 'http://a/b'],
  ['HTTP://Z/', 'http://a/b'],
  // characters that look like a scheme but are not
  ['a:b', 'http://a/b'],
  ['1a:b', 'http://a/b/c'],
  ['a b/c d', 'http://a/b/'],
  ['\u00e9/\u{1F600}', 'http://a/b/'],
  ['p/dev/', 'http://[::1]:9000/api'],
  ['p/dev/', 'http://0x7f.1/x'],
  // non-special and opaque bases
  ['x', 'sc://h/a/b'],
  ['/x', 'sc://h/a/b'],
  ['x', 'sc:opaque'],
  ['#f', 'sc:opaque?q'],
  ['x', 'mailto:a@b'],
  ['?q', 'sc://h'],
  ['//h2/x', 'sc://h/a'],
  // file bases
  ['x', 'file:///a/b'],
  ['/x', 'file:///a/b'],
  ['?q', 'file:///a/b?old'],
  ['C:/x', 'file:///a/b'],
  ['/y', 'file:///C:/a/b'],
  ['//host/x', 'file:///a'],
  ['file:x', 'file:///a/b'],
  // failures
  ['http://', 'http://a/b'],
  ['//:1/', 'http://a/b'],
  ['x', 'not a url'],
];

const fields = ['href', 'protocol', 'username', 'password', 'hostname', 'port', 'pathname', 'search', 'hash'];
const cases = pairs.map(([input, base]) => {
  let url;
  try {
    url = new URL(input, base);
  } catch (e) {
    return { input, base, valid: false };
  }
  const c = { input, base, valid: true };
  for (const f of fields) c[f] = url[f];
  return c;
});

process.stdout.write('[\n' + cases.map((c) => '  ' + JSON.stringify(c)).join(',\n') + '\n]\n');
