#!/usr/bin/env node
// Regenerates catalog_url_cases.json: the cleaned form of each catalogue URL
// as Node's URL class parses it (scheme http or https, a host, no user name
// or password, query and fragment dropped, every trailing "/" removed), or
// null where the URL must be refused. Inputs that the text tests flag are
// not listed here; the C++ test covers those on its own.
//   node tests/mcp/gen_catalog_url_cases.js > tests/mcp/catalog_url_cases.json
'use strict';

const inputs = [
  'HTTPS://Example.COM/a/',
  'https://example.com/repo/?ref=main#readme',
  'https://example.com:443/x',
  'http://example.com:80/',
  'http://example.com:8080/a//',
  'https://user@example.com/a',
  'https://:pw@example.com/a',
  'https://user:pw@example.com/a',
  'ftp://example.com/file',
  'file:///etc/passwd',
  'https://',
  'http:///path',
  'mailto:someone@example.com',
  'example.com/no-scheme',
  '  https://example.com/padded  ',
  'https://EXAMPLE.com/Case/Kept',
  'https://example.com',
  'https://example.com///',
  'https://[::1]:8443/x/',
  'http://0x7f.1/',
  'https://example.com/a b?c#d',
  'https://example.com/%7Euser/',
  'https:example.com/a',
  'javascript:alert(1)',
  '',
];

function clean(input) {
  let u;
  try {
    u = new URL(input);
  } catch (e) {
    return null;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return null;
  if (u.hostname === '') return null;
  if (u.username !== '' || u.password !== '') return null;
  u.search = '';
  u.hash = '';
  return u.href.replace(/\/+$/, '');
}

process.stdout.write(JSON.stringify(inputs.map((input) => ({ input, output: clean(input) })), null, 1) + '\n');
