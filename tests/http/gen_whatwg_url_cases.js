#!/usr/bin/env node
// Regenerates whatwg_url_cases.json: each input parsed by Node's URL class
// (the browsers' parsing rules), written down so the C++ test can compare
// without Node.
//   node tests/http/gen_whatwg_url_cases.js > tests/http/whatwg_url_cases.json
'use strict';

const inputs = [
  // special schemes, default ports, case
  'https://EXAMPLE.com:443/a/b?x=1#frag',
  'HTTP://Example.COM:80/',
  'http://example.com:8080',
  'http://EXAMPLE.com:8080/Path?Q#F',
  'https://example.com:80/',
  'ws://example.com:80/chat',
  'wss://[::1]:443/',
  'ftp://user@ftp.example.com:21/file.txt',
  'http://1.2.3.4:0/',
  'http://example.com:65535/',
  'http://example.com:65536/',
  'http://example.com:0080/',
  'http://example.com:/',
  'http://example.com:8a/',
  'sc://host:99999/',
  // userinfo
  'http://user:pass@example.com/',
  'http://user@example.com',
  'http://:pass@example.com',
  'http://us er:p@ss@host/',
  'http://a@b@c/',
  'http://@example.com',
  'http://user@/',
  'http://example.com\\@evil.com/',
  'http://u^[]|:p^`@host/',
  // IPv4 number forms
  'http://0x7f.1/',
  'http://0300.0250.0.1/',
  'http://3232235521/',
  'http://1.2.3/',
  'http://1.0x2.010.0X4/',
  'http://0/',
  'http://0x/',
  'http://4294967295/',
  'http://4294967296/',
  'http://0x100000000/',
  'http://256.0.0.1/',
  'http://1.2.3.4.5/',
  'http://a.b.c.d.e.1/',
  'http://foo.0x/',
  'http://1.2.3.09/',
  'http://127.0.0.1./',
  'http://example.com./',
  // IPv6
  'http://[::1]:8080/',
  'http://[0:0:0:0:0:0:0:1]/',
  'http://[::]/',
  'http://[2001:DB8:0:0:1:0:0:1]/',
  'http://[1:0:0:2:0:0:0:3]/',
  'http://[::ffff:127.0.0.1]/',
  'http://[1:2:3:4:5:6:7:8]/',
  'http://[1:2:3:4:5:6:7::]/',
  'http://[::1%25eth0]/',
  'http://[1::2::3]/',
  'http://[::1/',
  'http://[::01.2.3.4]/',
  // hosts: forbidden code points, percent-decoding
  'http://exa mple.com/',
  'http://ex%41mple.com/',
  'http://ex%2fample.com/',
  'http://%zz.com/',
  'http://ex\u0000ample.com/',
  'http://',
  'http:///',
  'http:example.com',
  // international domain names (refused by our parser, see the test)
  'http://m\u00fcller.de/',
  'https://xn--nxasmq6b.com/',
  // white space, backslashes, paths, queries, fragments
  'http:\\\\example.com\\a\\b',
  '  http://example.com/  ',
  'ht\ttp://exa\nmple.com/',
  'http://example.com/a b/<c>?q=a b\'"#f g`',
  'http://example.com/a/./b/../c/%2e%2E/d',
  'http://example.com/^{}`|',
  'HTTP://EXAMPLE.COM/%41/%7Efoo/%zz',
  'http://example.com?a#b',
  'http://example.com/?',
  'http://a.b/c?d=\u00e9#\u00e9',
  // file
  'file:///C:/Windows/',
  'file://localhost/etc/passwd',
  'file://server/share',
  'file:c:\\x',
  'file://C|/x',
  // non-special schemes
  'ombrel://app',
  'ombrel://app/',
  'localhost:8080',
  'mailto:Someone@Example.com',
  'sc://\u00d1.example/',
  'sc://a b/',
  'sc://[::1]/',
  'sc://%41b/',
  'web+demo:/.//not-a-host/',
  'sc:/a/../b',
  'data:text/plain,hi there',
  'a: b ?x',
  'blob:https://example.com:443/uuid',
  // no scheme
  'foo',
  '/path/only',
  '',
  '1http://x',
];

const fields = ['href', 'protocol', 'username', 'password', 'hostname', 'port', 'pathname', 'search', 'hash', 'origin'];
const cases = inputs.map((input) => {
  let url;
  try {
    url = new URL(input);
  } catch (e) {
    return { input, valid: false };
  }
  const c = { input, valid: true };
  for (const f of fields) c[f] = url[f];
  return c;
});

process.stdout.write('[\n' + cases.map((c) => '  ' + JSON.stringify(c)).join(',\n') + '\n]\n');
