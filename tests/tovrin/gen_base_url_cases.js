#!/usr/bin/env node
// Regenerates base_url_cases.json: the gateway base-URL rule computed with
// Node's URL class (the browsers' parser), so the C++ test compares without
// Node. null marks a refused value.
//   node tests/tovrin/gen_base_url_cases.js > tests/tovrin/base_url_cases.json
'use strict';

const inputs = [
  'http://10.0.0.5:9119/base/?x=1#y',
  'http://10.0.0.5/',
  '  https://Gateway.EXAMPLE.com:443/api//  ',
  'HTTP://127.0.0.1:80',
  'http://[::1]:9119/',
  'http://0x7f.1:9000/x',
  'https://host/a/b/',
  'https://host/a?/b',
  'http://host/#frag',
  'http://user@host/',
  'http://user:pw@host/',
  'http://:pw@host/',
  'ftp://host/',
  'ws://host/',
  'file:///tmp/x',
  'mailto:a@b',
  '/relative/path',
  'host:9119',
  'http://',
  'http://ho st/',
  'http://host:99999/',
  'https://host:8443/%7Euser/',
  'http://host/a b',
  'http:\\\\host\\path\\',
  '\thttp://host/\n',
  '',
];

function normalize(input) {
  const text = input.replace(/^[\s\u0085]+|[\s\u0085]+$/gu, '');
  let url;
  try {
    url = new URL(text);
  } catch (e) {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (!url.hostname) return null;
  if (url.username || url.password) return null;
  url.search = '';
  url.hash = '';
  return url.href.replace(/\/+$/, '');
}

process.stdout.write(JSON.stringify(inputs.map((input) => ({input, base: normalize(input)})), null, 1) + '\n');
