#!/usr/bin/env python3
"""Fills fuzz/corpus/<target>/ from the string literals of the parsers' own
test tables (plus a few inputs written here for what the tables leave out).
Run from anywhere; existing seeds are kept, a seed is named by its SHA-1 as
libFuzzer names its inputs, so running it twice adds nothing."""

import glob
import hashlib
import json
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAX_SEEDS = 60

RAW = re.compile(r'R"([^(\s]{0,16})\((.*?)\)\1"', re.S)
PLAIN = re.compile(r'(?<![A-Za-z0-9_)])"((?:[^"\\\n]|\\.)*)"')
PLAIN_GROUP = re.compile(r'(?<![A-Za-z0-9_)])(?:"(?:[^"\\\n]|\\.)*"\s*)+')
RAW_GROUP = re.compile(r'(?:R"([^(\s]{0,16})\((?:.*?)\)\1"\s*)+', re.S)


def unescape(body):
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != '\\':
            out += c.encode()
            i += 1
            continue
        n = body[i + 1]
        simple = {'n': b'\n', 't': b'\t', 'r': b'\r', '0': b'\0', '\\': b'\\', '"': b'"', "'": b"'",
                  'a': b'\a', 'b': b'\b', 'f': b'\f', 'v': b'\v', '?': b'?'}
        if n == 'x':
            m = re.match(r'[0-9a-fA-F]{1,2}', body[i + 2:])
            out.append(int(m.group(0), 16))
            i += 2 + len(m.group(0))
        elif n == 'u':
            out += chr(int(body[i + 2:i + 6], 16)).encode('utf-8', 'surrogatepass')
            i += 6
        elif n in simple:
            out += simple[n]
            i += 2
        else:
            out += n.encode()
            i += 2
    return bytes(out)


def literals(patterns):
    found = []
    for pattern in patterns:
        for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
            text = open(path, encoding='utf-8').read()
            # Adjacent literals are one string, as the compiler joins them.
            for group in RAW_GROUP.finditer(text):
                found.append(b''.join(m.group(2).encode() for m in RAW.finditer(group.group(0))))
            for group in PLAIN_GROUP.finditer(RAW.sub('', text)):
                try:
                    found.append(b''.join(unescape(m.group(1)) for m in PLAIN.finditer(group.group(0))))
                except (AttributeError, ValueError, IndexError):
                    pass
    return found


def write(target, seeds):
    folder = os.path.join(ROOT, 'fuzz', 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    seen = set()
    kept = 0
    for seed in seeds:
        if seed in seen or len(seed) > 8192:
            continue
        seen.add(seed)
        name = hashlib.sha1(seed).hexdigest()
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(seed)
        kept += 1
        if kept >= MAX_SEEDS:
            break
    print(f'{target}: {kept} seeds')


def is_json(s):
    return s.lstrip()[:1] in (b'{', b'[')


def main():
    json_lits = [s for s in literals(['tests/json/*.cpp']) if is_json(s)]
    write('json_value', json_lits + [b'{"a":[1,-0,1e300,-9223372036854775808,18446744073709551616],"\\ud83d\\ude00":null}'])

    record_lits = [s for s in literals(['tests/store/load_test.cpp', 'tests/store/repairs_test.cpp',
                                        'tests/records/runs_test.cpp', 'tests/records/chat_test.cpp'])
                   if is_json(s)]
    # One whole store holding the tables' sessions and runs, so that every
    # part of the store's reader is reached from the start.
    docs = []
    for lit in record_lits:
        try:
            docs.append(json.loads(lit))
        except ValueError:
            pass
    stores = [d for d in docs if isinstance(d, dict) and 'config' in d and 'sessions' in d]
    if stores:
        store = dict(stores[0])
        store['sessions'] = {d['id']: d for d in docs if isinstance(d, dict) and 'message_count' in d and 'id' in d}
        store['chat_runs'] = {d['run_id']: d for d in docs if isinstance(d, dict) and 'started_at' in d and 'run_id' in d}
        record_lits.insert(0, json.dumps(store, separators=(',', ':')).encode())
    write('json_record', record_lits)

    body_lits = [s for s in literals(['tests/json/body_test.cpp', 'tests/auth/pairing_routes_test.cpp',
                                      'tests/auth/password_login_test.cpp', 'tests/auth/oidc_test.cpp',
                                      'tests/records/auth_test.cpp'])
                 if is_json(s)]
    types = [b'application/json', b'application/problem+json; charset=utf-8', b'text/plain']
    write('json_body', [types[i % len(types)] + b'\n' + s for i, s in enumerate(body_lits)])

    query_lits = [s for s in literals(['tests/http/replies_test.cpp', 'tests/auth/password_login_test.cpp'])
                  if b'=' in s and b' ' not in s and len(s) < 300]
    write('query', query_lits + [b'limit=10&include_archived=true&agent_id=a%20b', b'since=-1&limit=%2B5',
                                 b'username=op&password=p%26w+d&next=%2Fapi', b'delete&delete=1', b'a=%ff%fe&=&&'])

    write('cookie_header', [
        b'ombrel_session=abc.def; ombrel_pkce=x', b'a=b;ombrel_session="q"', b'Bearer abc.def-ghi',
        b'Bearer  spaced ', b'Sun, 06 Nov 1994 08:49:37 GMT', b'Sunday, 06-Nov-94 08:49:37 GMT',
        b'Sun Nov  6 08:49:37 1994', b'application/json; charset=utf-8', b'application/vnd.api+json',
        b'[::1]:8080', b'LOCALHOST', b'127.0.0.1:80', b'https, http',
        b'{"sub":"s","email":"e@x","provider":"password","iat":1700000000,"exp":1900000000}',
        b'{"state":"s","nonce":"n","verifier":"v","next":"/","exp":1900000000}',
    ])

    write('percent', [b'%2e%2E/%2f', b'a+b%20c', b'%', b'%4', b'%zz%41', b'%ff%c3%28', b'\xed\xa0\x80',
                      b'\xf0\x9f\x98\x80', b'%E2%82%AC+%e2%82'])

    cases = json.load(open(os.path.join(ROOT, 'tests/http/whatwg_url_cases.json')))
    write('whatwg_url', [c['input'].encode('utf-8', 'surrogatepass') for c in cases])

    static_lits = [s for s in literals(['tests/http/static_files_test.cpp']) if s.startswith(b'/')]
    ranges = [b'bytes=0-', b'bytes=-5', b'bytes=2-3, 5-', b'bytes=9-1', b'items=0-1', b'BYTES= 0 - 4 ']
    write('static_path', [ranges[i % len(ranges)] + b'\n' + s for i, s in enumerate(static_lits)] +
          [b'bytes=0-0\n/a/%2e%2e/b', b'bytes=-0\n/%00', b'\n//./x/../y', b'bytes=18446744073709551615-\n/index.html'])

    redaction_lits = [s for s in literals(['tests/redaction/registry_test.cpp', 'tests/redaction/engine_test.cpp'])
                      if len(s) > 3]
    write('redaction_text', redaction_lits)
    write('redaction_escaped', [s for s in redaction_lits if b'\\' in s or b'=' in s or b':' in s])
    json_red = [s for s in literals(['tests/redaction/json_redaction_test.cpp', 'tests/redaction/boundary_test.cpp'])
                if is_json(s)]
    write('redaction_json', json_red)

    time_lits = [s for s in literals(['tests/core/time_test.cpp']) if s[:1].isdigit() or s[:1] in (b'+', b'-')]
    write('rfc3339', time_lits)

    audit_lits = [s for s in literals(['tests/audit/record_test.cpp', 'tests/audit/ledger_test.cpp'])
                  if is_json(s) or b'token' in s or b'password' in s]
    write('audit_ledger', audit_lits)
    write('audit_manifest', [s for s in literals(['tests/audit/ledger_test.cpp']) if b'segments' in s] + [
        b'{"version":1,"max_files":10,"segments":[{"generation":0,"byte_length":0,"content_hash":"e3b0","record_count":0,'
        b'"first_prev_hash":null,"first_record_hash":null,"last_record_hash":null}]}'])

    token_lits = [s for s in literals(['tests/auth/pairing_test.cpp', 'tests/auth/config_test.cpp']) if
                  is_json(s) or b'password' in s]
    write('token_files', token_lits + [
        b'{"tokens":{"otk_a":{"token":"otk_a","client_name":"phone","created_at_unix":1,"last_used_unix":2}}}',
        b'{"sessions":{"abc":1900000000},"not_before":0}',
        b'# comment\npassword=  hunter2 \nuser:pw\n'])


if __name__ == '__main__':
    main()
