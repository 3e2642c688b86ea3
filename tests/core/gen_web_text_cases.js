#!/usr/bin/env node
// Regenerates web_text_cases.json: byte strings decoded by Node's TextDecoder
// (the browsers' Encoding Standard) under a charset label, written down so the
// C++ test can compare without Node.
//   node tests/core/gen_web_text_cases.js > tests/core/web_text_cases.json
'use strict';

const all = [...Array(256).keys()];
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const cases = [];
const add = (label, bytes) => {
  const text = new TextDecoder(label).decode(new Uint8Array(bytes));
  cases.push({ label, bytes: hex(bytes), utf8: Buffer.from(text, 'utf8').toString('hex') });
};

// Every byte of the single-byte encodings. Node decodes windows-1252 and its
// labels ("latin1", "us-ascii", ...) as ISO-8859-1, against the Encoding
// Standard; the C++ test checks windows-1252 itself.
for (const label of ['iso-8859-2', 'iso-8859-7', 'iso-8859-15', 'koi8-r',
                     'koi8-u', 'ibm866', 'windows-1251', 'windows-1250', 'windows-874', 'macintosh',
                     'x-mac-cyrillic', 'ISO-8859-8-I', ' Windows-1254 ']) {
  add(label, all);
}
// UTF-8: every maximal ill-formed subpart is one U+FFFD. (No case starts with
// a byte-order mark: the decode sniffs one before any label.)
for (const bytes of [[0x61, 0xc3, 0xa9], [0xc3], [0xe2, 0x82], [0xe2, 0x82, 0x41], [0xf0, 0x9f, 0x98], [0xed, 0xa0, 0x80],
                     [0xc0, 0xaf], [0xf4, 0x90, 0x80, 0x80], [0x41, 0xff, 0xfe, 0x41], [0xe0, 0x80, 0x80], [0x80, 0xbf],
                     [0xf0, 0x9f, 0x98, 0x80, 0x41]]) {
  add('utf-8', bytes);
}
// UTF-16 without a byte-order mark, named by label: lone surrogates, odd ends.
for (const bytes of [[0x41, 0x00, 0x3d, 0xd8, 0x00, 0xde], [0x3d, 0xd8, 0x41, 0x00], [0x00, 0xde], [0x41, 0x00, 0x42],
                     [0x3d, 0xd8]]) {
  add('utf-16le', bytes);
  add('utf-16be', bytes);
}
// Multi-byte encodings through ICU.
add('shift_jis', [0x82, 0xa0, 0x41, 0x93, 0xfa]);
add('euc-jp', [0xa4, 0xa2, 0x41]);
add('gbk', [0xc4, 0xe3, 0x41]);
add('euc-kr', [0xb0, 0xa1]);
add('big5', [0xa4, 0x40]);

process.stdout.write('[\n' + cases.map((c) => '  ' + JSON.stringify(c)).join(',\n') + '\n]\n');
