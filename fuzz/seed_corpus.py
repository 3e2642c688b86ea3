#!/usr/bin/env python3
"""Fills fuzz/corpus/<target>/ from the string literals of the parsers' own
test tables (plus a few inputs written here for what the tables leave out).
Run from anywhere; existing seeds are kept, a seed is named by its SHA-1 as
libFuzzer names its inputs, so running it twice adds nothing. With target
names as arguments only those corpora are written."""

import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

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
    if len(sys.argv) > 1 and target not in sys.argv[1:]:
        return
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

    chat_road()
    jpeg_size()
    platform_files()
    platform_replies()
    service_readers()
    project_tools()


def platform_replies():
    """The helpers' replies and outputs, each input led by the byte that picks
    its reader."""
    tables = [('tests/mcp/oauth_routes_test.cpp', lambda s: b'status' in s or s in (b'pending', b'succeeded', b'failed')),
              ('tests/cron/run_history_test.cpp', lambda s: len(s) > 4),
              ('tests/tovrin/profile_admin_test.cpp', lambda s: len(s) > 4),
              ('tests/mcp/source_gate_test.cpp', lambda s: s[:1].isdigit() or s[:1] == b'v'),
              ('tests/skills/skill_bridge_test.cpp', lambda s: is_json(s)),
              ('tests/mcp/plans_test.cpp', lambda s: is_json(s) or s.startswith(b'tovrin://'))]
    seeds = [b'\x00{"status":"succeeded"}', b'\x01cron status: ok\n2026-01-02T03:04:05.123456\n',
             b'\x032.1.0-rc1', b'\x05tovrin://mcp/install?gateway_id=g&profile_name=p&server_name=s']
    for selector, (path, wanted) in enumerate(tables):
        lits = [s for s in literals([path]) if wanted(s)][:9]
        seeds += [bytes([selector]) + s for s in lits]
    write('platform_replies', seeds)


def platform_files():
    """The readers of the platform's files and helper replies, each input led
    by the byte that picks its reader."""
    tables = [('tests/cron/job_file_test.cpp', lambda s: is_json(s)),
              ('tests/admin/secrets_file_test.cpp', lambda s: b'=' in s),
              ('tests/mcp/oauth_client_test.cpp', lambda s: is_json(s) or b'state=' in s),
              ('tests/tovrin/gateway_probe_helpers_test.cpp', lambda s: len(s) > 8),
              ('tests/kanban/bridge_decode_test.cpp', lambda s: len(s) > 1),
              ('tests/terminals/tab_store_test.cpp', lambda s: is_json(s))]
    seeds = [b'\x01p@ss "w$rd`\nA=1\nexport FUZZ_OTHER="multi\nline"\n#c\n',
              b'\x05{"selected_tab_id":" t1 ","tabs":[{"id":"t1","kind":"user","agent_id":"a","cwd":"/","scrollback":"x",'
              b'"updated_at":"2026-01-01T00:00:00Z"},{"id":"","agent_id":"a"},7]}']
    for selector, (path, wanted) in enumerate(tables):
        lits = [s for s in literals([path]) if wanted(s)][:9]
        seeds += [bytes([selector]) + s for s in lits]
    write('platform_files', seeds)


def lines_of(seeds):
    """The seeds that are text lines, joined into one stream."""
    return b'\n'.join(s for s in seeds if b'\n' not in s)


def chat_road():
    out_lits = [s for s in literals(['tests/chat/output_pump_test.cpp']) if 0 < len(s) < 400 and b'{' not in s[:1]]
    write('chat_output_lines', out_lits + [
        lines_of(out_lits),
        b'\xe2\x94\x8c Reasoning \xe2\x94\x80\r\nthinking\r\n\xe2\x94\x94\xe2\x94\x80\r\nTool: web_search(q)\nResult: ok\n',
        b'\x1b[32msession_id: 20250101_120000_a1b2c3\x1b[0m\r\rRetrying in 5s\n\tfalling back to gpt\n',
        b'A' * 2048 + b'\r\n' + b'B' * 4100 + b'\rsleeping\n',
        b'\xf0\x9f\x92\xbb $ ls\n\xe2\x9c\x93 done\ncompacting context\n\xff\xfeTool: x\n',
    ])

    log_lits = [s for s in literals(['tests/chat/agent_log_test.cpp']) if len(s) > 3]
    write('chat_agent_log', log_lits + [
        lines_of(log_lits) + b'\n',
        b'{"protocol":"tovrin.reasoning.v1","run_id":"run-1","kind":"reasoning","delta":"step \\u001b[1mone\\tok"}\r\n',
        b'2026 INFO agent - [20260101_120000_abcdef] API call #3: in=1200 out=40 total=1240 latency=1.25s provider=x model=y\n'
        b'2026 WARN agent - [20260101_120000_abcdef] API call failed (attempt 2) summary=HTTP 429: slow error_type=rate\n'
        b'2026 INFO tool_executor: - [20260101_120000_abcdef] run terminal completed (0.5s)\n\xe2\x82',
        b'+18446744073709551615\nAPI call # 18446744073709551616:\nlatency=1e400s\n',
    ])

    frame = {"protocol": "tovrin.approval.v1", "version": 1, "type": "approval.pending",
             "choices": ["approve", "deny"], "created_at": 1700000000, "expires_at": 1700000300.5,
             "profile": "work", "session": "sess-1", "run": "run-1", "approval_id": "ap-1",
             "label": "Run terminal command", "description": "rm -rf build", "approval_class": "terminal"}
    def frame_with(**changes):
        f = dict(frame)
        f.update(changes)
        return json.dumps(f, separators=(',', ':')).encode() + b'\n'
    overflow = (b'{"protocol":"tovrin.approval.v1","version":1,"type":"approval.pending",'
                b'"choices":["approve","deny"],"created_at":0,"expires_at":9223372037}')
    write('approval_frames', [overflow, overflow + b'\n', frame_with(),
                              frame_with() + frame_with(approval_id='ap-2', created_at=1.5, expires_at=3601.4999),
                              frame_with() + frame_with(),
                              frame_with(expires_at=1700003600, label='x' * 513),
                              frame_with(run='run-2'), frame_with(description='token=sk-abcdefghijklmnopqrstuvwx'),
                              b'{"a":1}\n' + frame_with(), b'[' * 200 + b'\n', b'x' * 70000 + b'\n'])

    body_lits = [s for s in literals(['tests/chat/send_payload_test.cpp', 'tests/chat/steering_test.cpp',
                                      'tests/chat/send_checks_test.cpp', 'tests/sessions/session_payloads_test.cpp'])
                 if s.lstrip()[:1] in (b'{', b'[')]
    png = b'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='
    send = (b'{"session_id":"s1","content":"look ![x](' + png + b') /title New name","agent_id":"default",'
            b'"attachments":[{"id":"a1","filename":"x.png","content_type":"image/png","data_url":"' + png +
            b'","stored_path":"../../etc/passwd"},{"id":"a2","filename":"notes.tar.gz","content_type":"text/plain",'
            b'"data_url":"data:text/plain;base64,aGVsbG8=="}],"client_message_id":"c1"}')
    types = [b'application/json', b'application/json; charset=utf-8', b'text/plain']
    write('chat_send_body', [types[i % len(types)] + b'\n' + s for i, s in enumerate(body_lits)] + [
        b'application/json\n' + send,
        b'application/json\n["s1","/new  project x","default",null,"c2",true]',
        b'application/json\n{"session_id":"s1","content":"/Stop\\u00a0now","agent_id":"a","attachments":[{"id":"a","filename":"f","content_type":"image/png","data_url":"data:image/png;x,===="}]}',
        b'application/json\n{"name":"n","archived":null,"pinned":true,"provider_override":null,"model_override":"m"}',
        b'text/plain\ndata:image/gif;base64,R0lGOD\r\n/usr/bin/env x',
    ])

    yaml_lits = [s for s in literals(['tests/json/yaml_test.cpp', 'tests/tovrin/agent_registry_test.cpp',
                                      'tests/tovrin/native_classify_test.cpp', 'tests/chat/reasoning_bridge_test.cpp'])
                 if b':' in s or b'-' in s]
    write('yaml_readers', [b',', b'a: 0o17\nb: 0x1F\nc: .inf\nd: -.5e3\ne: "quoted"\nf: !!str 12\ng: ~\n',
                           b'model:\n  provider: "openai"\n  default: gpt-5 # note\ntoolsets:\n  - chat\n  - web\n'
                           b'fallback_providers:\n  - provider: x\n    model: y\n',
                           b'gateway:\n  profile_routes:\n    telegram: work\n',
                           b'a: &x [1, 2]\nb: *x\n', b'--- 1\n--- 2\n', b'{"a": [true, null, 1.5]}',
                           b'manifest_version: 1\nname: n\ndescription: d\ntransport: {type: stdio, command: x, args: [a]}\n'
                           b'auth:\n  type: api_key\n  env:\n    - {name: K, required: false}\ninstall:\n'
                           b'  {type: git, url: "https://x.com/r", ref: main, bootstrap: [make]}\ntools:\n',
                           b'a: &a [x, x, x]\nb: &b [*a, *a, *a]\nc: [*b, *b, *b]\n? [k]\n: v\nd:\nnull: 1\n'] + yaml_lits)

    native_lits = [s for s in literals(['tests/tovrin/native_messages_test.cpp', 'tests/tovrin/native_records_test.cpp',
                                        'tests/tovrin/native_summaries_test.cpp'])
                   if s.lstrip()[:1] in (b'{', b'[')]
    write('native_transcripts', native_lits + [
        b'{"session_id":"20260101_120000_abcdef","title":"t","source":"cli","model":"m","billing_provider":"p",'
        b'"messages":[{"role":"user","content":"hi","timestamp":"2026-03-08T02:30:00"},'
        b'{"role":"assistant","content":[{"type":"text","text":"ok"}],"reasoning":"{\\"thinking\\":\\"x\\"}",'
        b'"tool_calls":[{"function":{"name":"terminal","arguments":"{}"}}],"timestamp":1700000000123},'
        b'{"role":"tool","content":"1|line","timestamp":-1e300}]}',
        b'Authorization: Bearer abc.def.ghi api_key=sk-123456789012345678901234',
    ])

    event_lits = [s for s in literals(['tests/store/run_events_test.cpp', 'tests/chat/run_events_test.cpp'])
                  if s.lstrip()[:1] == b'{']
    write('run_event_log', event_lits + [
        b'run-1\n{"event_id":1,"run_id":"run-1","type":"detail","created_at":"2026-01-01T00:00:00Z","payload":{"m":"x"}}\r\n'
        b'{}\n{"event_id":2,"run_id":"run-1","type":"tool_call","created_at":"2026-01-01T00:00:01.5+01:00","payload":null}'
        b' trailing\n{"event_id":3,"run_id":"run-1","type":"t","created_at":"2026-01-01T00:00:02Z","payload":[[[[1]]]]}',
        b'../../x\xc3\xa9\n',
    ])

    write('origin_ticket', [
        b'ombrel://app\n\nchat, {T}',
        b'http://localhost:8080\nhttp://localhost:8080/page\nom-mobile-auth.bad, {T}',
        b'\nhttps://deploy.example.com/x?y\n{T},{T}',
        b'null\nhttps://ombrel.localhost/\n',
        b'HTTP://LOCALHOST:8080/\nombrel://app\n om-mobile-auth.{T} ',
        b'Bearer  abc\t\nx\n',
    ])

    write('service_frames', [
        b'{"jsonrpc":"2.0","method":"event","params":{"type":"gateway.ready","session_id":"s1","payload":{}}}',
        b'{"jsonrpc":"2.0","id":"q1","method":"approval.request","params":{"session_id":"served-session","x":1}}\n'
        b'{"jsonrpc":"2.0","id":7,"method":"approval.request","params":{"session_id":"other"}}',
        b'{"id":1,"error":{"code":18446744073709551615,"message":"no"}}\n{"id":2,"result":[1]}',
        b'{"id":null,"method":"event"}\n{"id":1.0,"result":1}\n[]\nnot json',
        b'{"id":3,"method":5}\n{"method":"x","id":{"a":[1]},"params":"s"}',
    ])

    write('quick_card', [
        b'{"kind":"list","title":"Groceries","subtitle":"Two","items":[{"title":"Milk","detail":"2 l"},"x",{}]}',
        b'{"kind":"facts","title":"Moon","facts":[{"label":"Distance","value":"384,400 km"},{"label":"x"}]}',
        b'{"kind":"sports","title":"Cup","sports":{"status":"live","league":"L","when":"Now","teams":['
        b'{"name":"Lions","short":"LIO","score":3,"record":"10-2","home":true,"color":"#A1B2C3"},'
        b'{"name":"Bears","score":"2-1","color":"#12345"}]}}',
        b'{"kind":"weather","title":"Today","weather":{"location":"Ely","unit":"C","now":{"temp":"21.46",'
        b'"condition":"Sunny","icon":"sun"},"high":9999.96,"low":-0.04,"days":[{"label":"Mon","high":10000,'
        b'"low":"abc","icon":"partly","condition":"Rain"},{"high":1}]}}',
        b'{"kind":"weather","title":"W","summary":"Fallback","weather":{"now":{"icon":"Rain"},"days":["x"]}}',
        b'{"kind":"summary","title":"T\tx\ry\nz","summary":"S\u0085","sources":[{"url":"ftp://a.example/"},'
        b'{"url":"javascript:x"},{"url":"/rel"},{"url":" HTTPS://EXAMPLE.COM "},{"url":"https://u:p@e.example/"},'
        b'{"url":"http://[::1]:80/a?b#c","title":"Local"},{"url":"https://b\u00fccher.example/"}]}',
        b'{"kind":"List","title":"T","items":[{"title":"a"}]}',
        b'null',
        b'{"kind":"summary","title":"T","summary":"S","sources":[{"url":"https://a.example"},'
        b'{"url":"http://a-b.example/x/./y?q=%zz"},{"url":"https://a.b/%2e/x"},{"url":"https://a.0x10/"},'
        b'{"url":"https://xn--a.example/"},{"url":"https://a..b/"},{"url":"https://a.b:443/#f"}]}',
    ])

    write('direct_offer', [
        b'{"provider":"xai","voice":"xai:ara","language":"en","scope":{"kind":"global"}}',
        b'{"provider":"gemini","voice":"gemini:Kore","language":"es","style":"concise","pace":"brisk",'
        b'"scope":{"kind":"chat","session_id":"s1","agent_id":"kivo"},"app_view":{"page":"chat","session_id":"s1",'
        b'"agent_id":"kivo","location":{"lat":1.5,"lon":2}},"takeover":true,"location":{"lat":-90,"lon":180}}',
        b'["xai","xai:ara","en","natural","relaxed",{"kind":"global"},null,false,null]',
        b'{"provider":"openai","voice":"sol","language":"en","scope":{"kind":"global"}}',
        b'{"provider":"xai","provider":"xai","voice":"xai:ara","language":"EN","style":"relaxed","scope":null}',
        b'{"provider":"xai","voice":"xai:Ara","language":"en","scope":{"kind":"chat"},"extra":1} {}',
    ])

    # A call's frames one a line: "S" for xAI's, "C" for the client's.
    write('grok_events', [
        b'S{"type":"session.updated","session":{}}\nC{"type":"input_audio_buffer.append","audio":"AAA="}\n'
        b'S{"type":"response.output_audio.delta","delta":"AAA=","response_id":"r","item_id":"i"}',
        b'S{"type":"session.updated"}\nS{"type":"response.output_item.done","item":{"type":"function_call",'
        b'"call_id":"c1","name":"handoff","arguments":"{}"}}\nC{"type":"conversation.item.create","item":'
        b'{"type":"function_call_output","call_id":"c1","output":"done"}}\nC{"type":"conversation.item.create",'
        b'"item":{"type":"function_call_output","call_id":"c1","output":"again"}}',
        b'S{"type":"session.updated"}\nC{"type":"conversation.item.create","item":{"type":"message","role":"system",'
        b'"content":[{"type":"input_text","text":"Hi"}]}}\nC{"type":"response.create"}\nC{"type":"response.cancel"}',
        b'S{"type":"error","error":{"message":"internal"}}\nS{"type":"response.done","response":{"id":"r",'
        b'"output":[{"type":"message"},{"type":"function_call","call_id":"c2","id":"i","name":"n"}]}}',
        b'S{"type":"response.function_call_arguments.done","call_id":"c3","name":"n","arguments":"{}"}\n'
        b'S{"type":"response.created","response":{"id":7}}\nS{"type":"rate_limits.updated"}\nSnot json',
        b'C{"type":"input_audio_buffer.append","audio":"AAA="}\nS{"type":"conversation.item.input_audio_'
        b'transcription.completed","transcript":"Hi"}',
    ])

    write('sdp_offer', sdp_offer_seeds())


def sdp_offer_seeds():
    session = [b'v=0', b'o=- 4611731400430051336 2 IN IP4 127.0.0.1', b's=-', b't=0 0', b'a=group:BUNDLE 0 1']
    audio = [b'm=audio 9 UDP/TLS/RTP/SAVPF 111 0', b'c=IN IP4 0.0.0.0', b'a=ice-ufrag:abcd', b'a=setup:actpass',
             b'a=mid:0', b'a=rtpmap:111 opus/48000/2']
    data = [b'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', b'c=IN IP4 0.0.0.0', b'a=setup:actpass', b'a=mid:1',
            b'a=sctp-port:5000', b'a=max-message-size:262144']

    def offer(*parts, end=b'\r\n'):
        return b'\r\n'.join(line for part in parts for line in part) + end

    seeds = [offer(session, audio, data), offer(session, audio), offer(session, audio, data, end=b'')]
    # Browser offers captured by the end-to-end test, when present.
    seeds += [open(path, 'rb').read() for path in sorted(glob.glob(os.path.join(ROOT, 'tests', 'integration',
                                                                              'fixtures', 'webrtc_offer*.sdp')))]
    seeds += [
        offer(session, [line.replace(b'actpass', b'active') for line in audio]),
        offer(session, data, audio),
        offer(session, audio, audio),
        offer(session, audio, [line.replace(b'5000', b'65536') for line in data]),
        offer(session, audio, data, [b'a=sctpmap:5000 webrtc-datachannel 1024']),
        offer(session, [b'a=setup:actpass'], audio),
        offer(session, audio, data) + b'\r\n',
        offer(session, [b'm=audio 9 UDP/TLS/RTP/SAVPF 111  0'], audio[1:]),
        offer(session, audio, [line.replace(b'262144', b'18446744073709551616') for line in data]),
    ]
    return seeds


def cjpeg(width, height, progressive=False):
    """A small picture compressed by Debian's cjpeg (libjpeg-turbo-progs)."""
    pixels = bytes((x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1), ((x // 4 + y // 4) % 2) * 200)[c]
                   for y in range(height) for x in range(width) for c in range(3))
    with tempfile.TemporaryDirectory() as folder:
        ppm = os.path.join(folder, 'in.ppm')
        with open(ppm, 'wb') as f:
            f.write(b'P6\n%d %d\n255\n' % (width, height) + pixels)
        args = ['cjpeg', '-quality', '75'] + (['-progressive'] if progressive else []) + [ppm]
        return subprocess.run(args, check=True, stdout=subprocess.PIPE).stdout


def jpeg_markers(data):
    """Offsets of the marker codes from after the start marker up to the frame header or the scan."""
    out, i = [], 2
    while i + 3 < len(data) and data[i] == 0xFF:
        code = i + 1
        while code < len(data) and data[code] == 0xFF:
            code += 1
        if code + 2 >= len(data):
            break
        out.append(code)
        if 0xC0 <= data[code] <= 0xC3 or data[code] == 0xDA:
            break
        i = code + 1 + (data[code + 1] << 8 | data[code + 2])
    return out


def jpeg_size():
    try:
        images = [cjpeg(16, 8), cjpeg(8, 16, True), cjpeg(1, 1)]
    except (OSError, subprocess.CalledProcessError) as e:
        print(f'jpeg_size: skipped, cjpeg unavailable ({e})')
        return
    seeds = list(images)
    base = images[0]
    sof = [m for m in jpeg_markers(base) if 0xC0 <= base[m] <= 0xC3][0]
    for marker in (0xC1, 0xC3):
        seeds.append(base[:sof] + bytes([marker]) + base[sof + 1:])
    seeds.append(base[:sof + 1] + b'\x00\x07' + base[sof + 3:])  # a frame header one byte short
    seeds.append(base[:-2])  # no end marker
    filled = bytearray()
    last = 0
    for m in jpeg_markers(base):
        filled += base[last:m] + b'\xff\xff'
        last = m
    seeds.append(bytes(filled + base[last:]))
    seeds += [b'\xff\xd8\xff\xd0\xff\x01\xff\xc0\x00\x08\x08\x00\x02\x00\x03\xff\xd9',
              b'\xff\xd8\xff\xfe\xff\xff\xff\xd9', b'\xff\xd8\xff\xd9']
    write('jpeg_size', seeds)


def led(selector, items):
    return [bytes([selector]) + (i if isinstance(i, bytes) else i.encode()) for i in items]


def compact(value):
    return json.dumps(value, separators=(',', ':'), ensure_ascii=False)


def service_readers():
    """Seeds of the targets of the service's other readers, each input led by
    the byte that picks its reader where a target has several."""
    import base64
    key32 = base64.b64encode(bytes([7]) * 32).decode()
    nonce = base64.b64encode(bytes(range(32))).decode()
    challenge = '{"version":2,"challenge":"%s","timestamp":1700000000,"mac":"@MAC@"}' % nonce
    frame = ('{"version":2,"request_id":"fuzz-request","sequence":1,"type":"start","status":200,'
             '"content_type":"application/json","payload_base64":"e30=","mac":"@MAC@"}')
    data_frame = ('{"version":2,"request_id":"fuzz-request","sequence":1,"type":"data","status":null,'
                  '"content_type":null,"payload_base64":"aGVsbG8=","mac":"@MAC@"}')
    write('broker_frames',
          led(0, [challenge, challenge.replace('{"', '{ "').replace(',"', ', "'),
                  '{"mac":"@MAC@","timestamp":1700000010,"challenge":"%s","version":2}' % nonce,
                  challenge.replace('1700000000', '1699999000'), challenge.replace(nonce, 'AAAA'),
                  challenge.replace('@MAC@', 'bm90IGEgbWFj'), '{"version":2}']) +
          led(1, [frame, data_frame, frame.replace('"start"', '"end"').replace('\"sequence\":1', '"sequence":2'),
                  frame.replace('"type"', ' "type"'), frame.replace('fuzz-request', 'other'),
                  data_frame.replace('aGVsbG8=', 'a\\u0041=='), frame.replace('@MAC@', '!!')]) +
          led(2, ['{"expires_at":1700000100,"body_base64":"e30=","ticket":null}',
                  '{"body_base64":"","expires_at":1700000900}', '{"expires_at":1699999999,"body_base64":"","ticket":null}',
                  '{"expires_at":1700000100,"body_base64":"%%%","ticket":null}']) +
          led(3, ['{"expires_at":1700000100,"body_base64":"","ticket":"0f8fad5b-d9cb-469f-a165-70867728950e"}',
                  '{"expires_at":1700000100,"body_base64":"","ticket":"0F8FAD5B-D9CB-469F-A165-70867728950E"}',
                  '{"expires_at":1700000100,"body_base64":"e30=","ticket":"x"}']))

    account = {'version': 2, 'socket_path': '/run/owner/broker.sock', 'owner_uid': 0, 'transport_key_base64': key32,
               'identities': {'google:1234': {'principal': 'alice', 'capabilities': ['account.approvals.read'],
                                              'label': 'A'},
                              'mobile-pairing:*': {'principal': 'bob', 'capabilities': ['account.kanban.read'],
                                                   'label': 'phones'}},
               'max_concurrency': 16}
    owner = {'version': 2, 'socket_path': '@DIR@/broker.sock', 'allowed_peer_uid': 1001,
             'socket_group_gid': os.getegid(), 'transport_key_base64': key32, 'owner_principal': 'owner',
             'identities': {'google:1': {'principal': 'owner', 'capabilities': ['account.cron.read']},
                            'apple:2': {'principal': 'owner', 'capabilities': ['account.kanban.control']}}}
    voice = dict(owner, voice_identity={'provider': 'google', 'sub': '1'},
                 identities={'google:1': {'principal': 'owner', 'capabilities': ['account.voice.control']}})
    write('broker_files',
          led(0, [compact(account), compact(dict(account, transport_key_base64='  ' + key32 + '\n')),
                  compact(dict(account, version=3)), compact(dict(account, transport_key_base64=key32[:40])),
                  compact(dict(account, identities={'google': account['identities']['google:1234']}))]) +
          led(1, [compact(owner), compact(voice), compact(dict(owner, socket_path='/tmp/x/broker.sock')),
                  compact(dict(owner, global_concurrency=33)), compact(dict(owner, owner_principal=' '))]) +
          led(2, ['1:2:3:4\n', '  18446744073709551615:0:-1:999999999 ', '1:2:3', 'a:b:c:d', '1:2:3:4:5', '+1:2:3:4']))

    discovery = {'issuer': 'https://id.example', 'authorization_endpoint': 'https://id.example/auth',
                 'token_endpoint': 'https://id.example/token', 'jwks_uri': 'https://id.example/jwks',
                 'id_token_signing_alg_values_supported': ['ES256', 'RS256']}
    token = 'eyJhbGciOiJSUzI1NiIsImtpZCI6ImsxIn0.eyJzdWIiOiJzIn0.c2ln'
    write('oidc_replies',
          led(0, [compact(discovery), compact(dict(discovery, jwks_uri='http://127.0.0.1:9/jwks')),
                  compact(dict(discovery, token_endpoint='http://id.example/token')),
                  compact(dict(discovery, issuer='https://other.example')),
                  compact(dict(discovery, id_token_signing_alg_values_supported=['HS256']))]) +
          led(1, ['{"id_token":"%s","access_token":"a","token_type":"Bearer","expires_in":3600}' % token,
                  '{"id_token":"eyJhbGciOiJub25lIn0.e30."}', '{"id_token":"a.b"}', '{"access_token":"a"}']))

    connections = {'primary': 'work', 'connections': [
        {'id': 'work', 'kind': 'remote', 'label': 'Work', 'url': 'https://gw.example:8443/base/?q=1#f'},
        {'id': 'local', 'kind': 'local', 'label': ''},
        {'id': 'c1', 'kind': 'cloud', 'label': 'x' * 81, 'url': 'http://[::1]:9119'},
        {'id': 's', 'kind': 'ssh', 'label': 'Box'},
        {'id': 'work', 'kind': 'remote', 'url': 'https://again.example'},
        {'id': 'Bad', 'kind': 'remote', 'url': 'https://u:p@h.example'}]}
    write('gateway_files',
          led(0, [compact(connections), '{"primary":" local ","connections":[]}', '[]',
                  '{"connections":[{"id":"r","kind":"remote","label":" L ","url":"HTTP://H.EXAMPLE:80/a/../b/"}]}']) +
          led(1, ['{"gateway_running":true,"gateway_state":"running","profiles":["default","work"]}\n'
                  '{"profiles":[{"name":"work","display_name":"Work","description":"d","description_auto":false,'
                  '"gateway_running":true,"is_default":false},{"name":"Bad Name"}]}',
                  '{}\n{}', '{"profiles":["-x","a_b","a_b"]}\nnot json']))

    catalog_lits = [s for s in literals(['tests/admin/secrets_catalog_test.cpp']) if is_json(s)][:12]
    model_lits = [s for s in literals(['tests/admin/model_defaults_test.cpp'])
                  if b'model' in s or b'fallback' in s][:16]
    write('admin_files',
          led(0, catalog_lits + [
              b'{"version":1,"entries":[{"key":" MY_KEY ","name":"","label":"","service":"Custom","purpose":"p",'
              b'"usage_notes":"u","scope":"","available":false,"present":true,"path_label":"x"}]}',
              b'[{"key":"","name":"OTHER_KEY","label":"L","service":"","purpose":"","usage_notes":"","scope":"s",'
              b'"available":true,"present":false,"path_label":"","updated_at":"2026-01-01T00:00:00Z"}]',
              b'{"version":1,"entries":[{"key":"lower"}]}']) +
          led(1, model_lits + [b'model:\n  provider: openrouter\n  default: anthropic/claude\n  base_url: x\n'
                               b'fallback_providers:\n  - provider: x\n    model: y\n  - {provider: " ", model: z}\n',
                               b'model: plain\n', b'- a\n- b\n', b'a: [1\n']) +
          led(2, [b'{"jobs":[{"provider":"x"},{"model":""},{},{"provider":null}]}', b'{"jobs":{}}', b'[]']))

    manifest = [{'id': 'a1', 'filename': 'x.png', 'content_type': 'image/png',
                 'data_url': 'data:image/png;base64,iVBORw0KGgo=', 'created_at': '2026-01-02T03:04:05+02:00'},
                {'id': 'a2', 'filename': 'q"uote.gif', 'content_type': 'image/gif',
                 'data_url': 'data:image/gif,"\\x', 'created_at': '2026-01-02T03:04:05.5Z'}]
    metadata = {'schema_version': 'ombrel.files.v1', 'read_only': True,
                'scope': {'gateway_id': 'gw-2', 'profile_name': 'work', 'gateway_label': 'B\u00fcro',
                          'locality': 'remote'},
                'root': {'id': 'r', 'label': 'Repo', 'kind': 'repo'}, 'relative_path': 'docs/notes?.md',
                'name': 'notes?.md', 'size': 4096, 'content_type': 'text/markdown; charset=utf-8'}
    header = base64.urlsafe_b64encode(compact(metadata).encode()).rstrip(b'=')
    write('attachment_files',
          led(0, [json.dumps(manifest, indent=2), '[]', '{}', compact(manifest[:1])] +
              [s.decode() for s in literals(['tests/kanban/attachments_test.cpp']) if s.startswith(b'[')][:6]) +
          led(1, [header, header + b'=', base64.b64encode(compact(metadata).encode()), b'e30']))

    offer = {'sdp': 'v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n'
                    'm=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:0\r\n'
                    'm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=setup:actpass\r\na=sctp-port:5000\r\n',
             'voice': 'sol', 'language': 'en', 'delegation': False}
    write('gpt_live_offer', [compact(offer).encode(),
                             compact(dict(offer, style='concise', pace='brisk', takeover=True,
                                          scope={'kind': 'chat', 'session_id': 's1', 'agent_id': 'a1'},
                                          app_view={'page': 'chat', 'session_id': 's1'},
                                          location={'lat': 52.5, 'lon': 13.4})).encode(),
                             compact(dict(offer, scope={'kind': 'global'}, voice='cedar')).encode(),
                             compact(dict(offer, language='de')).encode(),
                             compact(dict(offer, location={'lat': 91, 'lon': 0})).encode(),
                             (compact(offer)[:-1] + ',"voice":"sol"}').encode()])

    rules_lits = [s for s in literals(['tests/tasks/notes_rules_test.cpp']) if b'## ' in s][:10]
    write('task_rules', rules_lits + [
        b'# Rules\n\n## Drive folder rules\nKeep it tidy.\n**Tags:** a, b\n\n## File naming\r\nx\n## ## nested\n',
        b'intro\n##  spaced\n  ## indented\n**Tags:**\n'])

    write('child_texts', [
        b'\x81hi there\nQuery: hi there\nprovider: openrouter\nmodel: anthropic/claude\n'
        b'session_id: 20260101_000000_abcdef\n\x01Traceback\nError: boom\n',
        b'\x80\nAgent process exited (code 1): child_diagnostics_json: {"stdout":"provider: x\\nmodel: y","stderr":""}',
        b'\xff\n\n\n   \n\x01Session: 20251231_235959_0a1b2c\n',
        b'\x7fask\nQuery: other\nsecret after the echo api_key=sk-abcdef0123456789abcdef\n\x01'
        b'![img](data:image/png;base64,AAAA)\n'])


def project_tools():
    """Seeds of the targets of the managed files, plugins, review comments,
    projects, skills and fleet readers."""
    rel = [s for s in literals(['tests/files/roots_test.cpp', 'tests/files/operations_test.cpp'])
           if 0 < len(s) < 80 and not s.startswith(b'{') and b' ' not in s.strip()][:30]
    registry = {'version': 1, 'terminal_cwd': '@B/work/root/sub',
                'roots': [{'id': 'docs', 'label': ' Docs ', 'path': '@B/work/root', 'kind': 'project'},
                          {'id': 'out', 'label': 'Out', 'path': '@B/work/root/out', 'kind': 'repo'},
                          {'id': 'home', 'label': 'Home', 'path': '@B/home', 'kind': 'repo'},
                          {'id': 'up', 'label': 'Up', 'path': '@B', 'kind': 'repo'},
                          {'id': 'agent', 'label': 'A', 'path': '@B/home/.tovrin', 'kind': 'repo'},
                          {'id': 'docs', 'label': 'again', 'path': '@B/outside', 'kind': 'repo'},
                          {'id': 'Bad', 'label': 'x', 'path': '/tmp', 'kind': 'project'},
                          {'id': 'ctl', 'label': 'a\u0085b', 'path': '@B/outside', 'kind': 'project'},
                          {'id': 'term', 'label': 't', 'path': '@B/outside', 'kind': 'terminal_cwd'}]}
    write('managed_paths', rel + [
        b'docs/a.md', b'docs//./notes.txt', b'  docs/a.md  ', b'docs/.env', b'docs/up.md', b'out/secret.md',
        b'abs', b'loop/x', b'pipe.txt', b'sub/deep/b.json', b'README', b'../x', b'/etc', b'~/x', b'C:/x',
        b'a\\b', b'docs/\xff.md', b'docs/a.md/', b'\xc2\x85docs', b'a\x00b', b'docs/Auth.YAML', b'x.db-wal',
        compact(registry).encode(), b'{"version":1}', b'{"version":2,"roots":[]}', b'{"version":1,"extra":1}',
        b'{"version":1,"terminal_cwd":null,"roots":[]}', b'{"version":1,"roots":[{"id":"r","label":"L","path":"/"}]}',
        b'{"version":1,"roots":[{"id":"r","label":"L","path":"@B/work/root/","kind":"repo"}]}'])

    token = b's3cr3t-files-token'
    q = b'gateway_id=local&profile_name=default'
    write('files_internal_routes', [
        b'\x00' + token + b'\n' + q, b'\x00 ' + token + b'\t\n' + q, b'\x04\n' + q, b'\x00wrong\n' + q,
        b'\x00work-token\ngateway_id=local&profile_name=work', b'\x00x\ngateway_id=gw-2&profile_name=default',
        b'\x00' + token + b'\ngateway_id=+local+&profile_name=default&gateway_id=local',
        b'\x01' + token + b'\n' + q + b'&root_id=docs&relative_path=', b'\x01' + token + b'\n' + q +
        b'&root_id=docs&relative_path=docs', b'\x01' + token + b'\n' + q + b'&root_id=terminal-cwd&relative_path=deep',
        b'\x01' + token + b'\n' + q + b'&root_id=docs&relative_path=out', b'\x01' + token + b'\n' + q + b'&root_id=docs',
        b'\x02' + token + b'\n' + q + b'&root_id=docs&relative_path=docs%2Fa.md',
        b'\x02' + token + b'\n' + q + b'&root_id=docs&relative_path=docs/.env',
        b'\x02' + token + b'\n' + q + b'&root_id=docs&relative_path=secret.md',
        b'\x02' + token + b'\n' + q + b'&root_id=docs&relative_path=docs/bin.txt',
        b'\x02' + token + b'\n' + q + b'&root_id=docs&relative_path=docs/latin1.md',
        b'\x02' + token + b'\n' + q + b'&root_id=agent&relative_path=x.md',
        b'\x03' + token + b'\n' + q + b'&root_id=docs&relative_path=README',
        b'\x03' + token + b'\n' + q + b'&root_id=docs&relative_path=+sub/deep/b.json+',
        b'\x03' + token + b'\n' + q + b'&root_id=terminal-cwd&relative_path=photo.png',
        b'\x03' + token + b'\n' + q + b'&root_id=docs&relative_path=docs/empty.json'])

    scope = {'gateway_id': 'gw-1', 'profile_name': 'default', 'gateway_label': 'G', 'locality': 'remote'}
    head = {'schema_version': 'ombrel.files.v1', 'read_only': True, 'scope': scope}
    roots = dict(head, roots=[{'id': 'docs', 'label': 'Docs', 'kind': 'project'},
                              {'id': 'terminal-cwd', 'label': 'Terminal cwd', 'kind': 'terminal_cwd'}], policy='x')
    root = {'id': 'docs', 'label': 'Docs', 'kind': 'project'}
    listing = dict(head, root=root, relative_path='docs', entries=[
        {'name': 'a.md', 'relative_path': 'docs/a.md', 'kind': 'file', 'size': 3,
         'modified_at': '2026-12-12T17:04:15.250+00:00'},
        {'name': 'sub', 'relative_path': 'docs/sub', 'kind': 'directory', 'size': None, 'modified_at': None}])
    preview = dict(head, root=root, relative_path='docs/a.md', name='a.md', size=3,
                   content_type='text/markdown; charset=utf-8', content='abc')
    import base64
    meta = dict(head, root=root, relative_path='docs/a.md', name='a.md', size=3,
                content_type='text/markdown; charset=utf-8')
    contract = base64.urlsafe_b64encode(compact(meta).encode()).rstrip(b'=')
    download = (b'docs\ndocs/a.md\ncontent-type: text/markdown; charset=utf-8\n'
                b'content-disposition: attachment; filename="a.md"\nx-ombrel-files-contract: ' + contract + b'\n\nabc')
    write('files_remote_replies', [
        b'\x00http://localhost:8080/', b'\x00http://127.0.0.1', b'\x00http://[::1]:1/x', b'\x00https://gw.example/',
        b'\x00http://gw.example', b'\x00HTTP://LOCALHOST', b'\x00http://127.1/', b'\x00http://0x7f000001/',
        b'\x00http://localhost.:1/', b'\x00http://u@localhost/', b'\x00 http://evil.example',
        b'\x01cache-control: private, no-store\nx-content-type-options: nosniff\ncontent-type: application/json\n',
        b'\x02cache-control: No-Store\nx-content-type-options: nosniff\n',
        b'\x03' + compact(roots).encode(), b'\x04docs\ndocs\n' + compact(listing).encode(),
        b'\x04docs\n.env\n' + compact(listing).encode(), b'\x05docs\ndocs/a.md\n' + compact(preview).encode(),
        b'\x06' + download, b'\x06' + download.replace(b'abc', b'ab\x00')])

    sha = '0123456789abcdef' * 4
    stages = [{'stage': n, 'status': 'ok', 'duration_ms': 3} for n in
              ['manifest', 'import', 'resolve', 'register', 'dependencies', 'capability_consent', 'contract_checks',
               'teardown']]
    plugin = {'id': 'demo-plugin', 'digest': sha, 'source': 'local', 'version': '1.0.0', 'enabled': True,
              'declared_capabilities': ['tools.read'], 'consent_state': 'granted', 'dependency_state': 'satisfied',
              'actual_registrations': ['tools.read'], 'stages': stages}
    warned = dict(plugin, id='warned', stages=[dict(stages[0], status='warning')] + stages[1:])
    doc = {'schema_version': 1, 'runtime_sha': sha[:40], 'profile_config_generation': sha, 'plugins': [plugin, warned]}
    doctor_lits = [s for s in literals(['tests/plugins/doctor_contract_test.cpp']) if is_json(s)][:20]
    write('doctor_report', doctor_lits + [compact(doc).encode(), compact(dict(doc, plugins=[])).encode(),
                                          compact(dict(doc, schema_version=2)).encode(),
                                          json.dumps(list(doc.values())).encode(),
                                          compact(dict(doc, plugins=[dict(plugin, id='x', declared_capabilities=['api.token'])])).encode()])

    hit = {'name': 'demo', 'repo': 'acme/demo', 'ref': 'A' * 40, 'api_version': 1, 'description': 'd',
           'author': 'me', 'subdir': 'plugins/demo', 'capabilities': ['tools', ' ', 7]}
    answer = {'source': 'community', 'results': [hit, dict(hit, name='DEMO'), dict(hit, name='other', repo='Installed-0'),
                                                 7, {'name': 'x' * 129, 'repo': 'a/b/c', 'ref': 'g' * 41,
                                                     'api_version': 1.0, 'description': 'a\nb'}]}
    search_lits = [s for s in literals(['tests/plugins/search_test.cpp']) if is_json(s)][:16]
    write('plugin_search_hits', led(0, search_lits) + [b'\x00' + compact(answer).encode(), b'\x01' + compact(answer).encode(),
                                                      b'\x06' + compact(answer).encode(), b'\x00not json',
                                                      b'\x02{"results":"x","source":"a\\u0000"}'])

    links = [s for s in literals(['tests/review/context_test.cpp', 'tests/review/resolve_test.cpp'])
             if b'/' in s and len(s) < 200 and b'\n' not in s][:24]
    comment = {'body': 'Fix ```this``` please\r\n', 'user': {'login': 'octo'}, 'path': 'src/a.cpp', 'line': 4,
               'original_line': 3, 'diff_hunk': '@@ -1 +1 @@\n-a\n+b', 'outdated': False, 'commit_id': 'c' * 40}
    write('review_comments', led(0, links) + led(2, [b'https://github.com/acme/w/pull/7#discussion_r45\n' +
                                                      compact(comment).encode(),
                                                      b'https://github.com/acme/w/issues/12#issuecomment-99\n' +
                                                      compact(dict(comment, original_commit_id='d' * 40)).encode(),
                                                      b'acme/w/pull/7#issuecomment-99\n{"user":7,"body":null}']) +
          [b'\x01```a````b`````\r\nc``', b'\x04 ' + b'x' * 20 + b' ', b'\x07\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9'])

    write('peer_replies', [
        b'\x00application/json\n{"ok":true}', b'\x00application/json; charset=latin1\n{"a":"\xe9"}',
        b'\x00text/plain; charset="utf-16le"\n{\x00}\x00', b'\x00\n\xef\xbb\xbf[1]', b'\x00\n\xff\xfe[\x001\x00]\x00',
        b'\x00; charset=shift_jis\n"\x5c\x82\xa0"', b'\x00; charset=iso-2022-jp\n"\x1b$B$"\x1b(B"',
        b'\x00; charset=gb18030\n"\x81\x30\x81\x30"', b'\x08application/json\n{"error":{"message":"bad"}}',
        b'\x0capplication/json\n{"error":"Compression mismatch"}', b'\x0e\nnot json', b'\x0b\n{"error":7}'])

    project = {'id': 'p1', 'label': 'One', 'isAuto': True, 'sessionCount': 3,
               'previewSessions': [{'id': 's1', 'title': 'T', 'last_active': 5}, {'id': 's2', 'started_at': 9.5},
                                   {'id': ' '}, {'id': 's3'}],
               'repos': [{'id': '/home/u/repo', 'label': 'R', 'sessionCount': 2,
                          'groups': [{'id': 'main', 'label': 'Main', 'isMain': True, 'sessionCount': 1}]}]}
    lst = {'projects': [{'id': 'p1', 'name': 'Project One'}], 'active_id': 'p1'}
    tree = {'projects': [project, dict(project, id='C:\\x', repos=[])]}
    sessions = {'p1': {'project': {'repos': [{'id': '/home/u/repo', 'groups': [{'id': 'main', 'sessions': [
        {'id': 'a', 'title': 'password=hunter2', 'last_active': 1}, {'id': 'b', 'last_active': 2}]}]}]}}}
    write('project_rows', [
        '\n'.join(compact(x) for x in (lst, tree, sessions)).encode(), '\n'.join(compact(x) for x in (lst, tree)).encode(),
        b'{"projects":[]}\n{"projects":[]}', b'{"projects":[{"id":"x","name":"n"}]}\n{"projects":[]}',
        b'{"projects":[]}\n{"projects":[{"id":"q","repos":[{"id":"r","groups":[{}]}]}]}'])

    write('skill_paths', [b'\x00alpha', b'\x00cat/beta', b'\x00gamma', b'\x00.', b'\x00alpha/../cat/beta', b'\x00/etc',
                          b'\x01alpha\nnotes.md', b'\x01alpha\ninner.md', b'\x01alpha\nout.md', b'\x01alpha\noutdir/secret.md',
                          b'\x01alpha\npipe', b'\x01alpha\n../cat/beta/SKILL.md', b'\x01alpha\nsub/x.txt',
                          b'\x02alpha\nnew.md\ncontent', b'\x02alpha\nsub/new/deep.md\nx', b'\x02alpha\nout.md\nx',
                          b'\x02alpha\noutdir/new.md\nx', b'\x02alpha\n../beta.md\nx', b'\x02alpha\nnew/../../x.md\nx',
                          b'\x02alpha\nnotes.md\n[REDACTED]', b'\x02alpha\nsub/\nx', b'\x02alpha\n..\nx'])

    stamps = [s for s in literals(['tests/fleet/update_evidence_test.cpp', 'tests/fleet/pressure_test.cpp'])
              if s[:1].isdigit() and b'-' in s and len(s) < 40][:12]
    docs = [s for s in literals(['tests/fleet/update_evidence_test.cpp']) if is_json(s)][:30]
    pressure = [s for s in literals(['tests/fleet/pressure_test.cpp']) if is_json(s)][:10]
    write('fleet_evidence', led(0, stamps + [b'2611-01-01T00:00:00Z', b'1442-01-01T00:00:00+01:00',
                                             b'2026-02-29T00:00:00Z', b'2025-12-31T23:59:60.5-00:30']) +
          led(1, docs[:10]) + led(2, docs[10:20]) + led(3, docs[20:]) + led(5, pressure) +
          led(5, [b'{"memory":{"sampled_at":"2020-01-01T00:00:00Z","system_total_mb":8192,"system_available_mb":10}}',
                  b'{"memory":{"sampled_at":"2025-10-09T08:52:30Z"},"disk":{"total_mb":100,"free_mb":1}}']) +
          led(4, [b'{"install_method":"git","current_version":"1","target_version":"2","behind":1,"update_available":true,'
                  b'"profiles":[{"profile":"default","state":"current"}]}\n{"schema":1,"profiles":["default"]}\n'
                  b'{"schema":1,"finished_at":"1442-01-01T00:00:00Z","outcome":"success"}']))

    topo = [s for s in literals(['tests/fleet/topology_test.cpp', 'tests/fleet/gateway_status_parts_test.cpp'])
            if len(s) > 8][:20]
    write('gateway_topology', led(1, [b'{"platforms":{"telegram":{"state":"connected","base_url":"https://h.example/p/x/cb"}},'
                                      b'"served_profiles":["work","default","Bad"]}\x00gateway:\n  multiplex_profiles: true\n'
                                      b'\x00{"pending":["work"]}']) +
          led(2, [b'work\nhttps://u:p@h.example:443/p/work/cb?token=1#x', b'\nhttp://h/a@b/p/x/y']) +
          led(4, [b'TELEGRAM_HOME_CHANNEL=1\nexport DISCORD_BOT_TOKEN=x\n\x00platforms:\n  telegram:\n    enabled: true\n'
                  b'\x00{"pid":1,"gateway_state":"stopped"}\x00default  running  pid 12 (current)\n']) + led(0, topo))

    write('skills_hub', led(0, [s for s in literals(['tests/skills/installed_skills_test.cpp']) if b'---' in s][:12] +
                        [b'---\ndescription: "one"\n---\nbody', b'# x\n---\n---\n\n# h\nfirst line\n']) +
          led(1, [b'a: 1\n b : 2\n:x\nno colon\n']) +
          led(2, [b'{"results":[]}', b'[1,2]\x00', b'x\x00boom']) + led(3, [b'{}\x00err']) + led(194, [b'{}']))

    inventory = [s for s in literals(['tests/plugins/runners_test.cpp']) if s.startswith(b'[')][:20]
    write('plugin_inventory', inventory + [
        b'[{"name":"a","status":"enabled","version":"1","description":"d","source":"git","x":{"y":[1]}}]',
        b'[{"status":"s","name":"n"},{"name":"m","status":"t","version":null}]', b'[]', b' [ ] ', b'{}',
        b'[{"name":"n","name":"m","status":"s"}]'])

    events = [s for s in literals(['tests/brokers/account_stream_test.cpp', 'tests/brokers/owner_framing_test.cpp'])
              if b'data:' in s or b'event:' in s][:30]
    write('broker_event_lines', events + [b'event: x\r\ndata: {"a":\r\ndata: 1}\r\n\r\n', b': c\rretry: 12\rid: 1\n\n',
                                          b'data:[1]\n\ndata: 2\n\n', b'\xff\n\n'])


if __name__ == '__main__':
    main()
