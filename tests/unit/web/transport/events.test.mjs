// The event-stream parser, fed the same text in pieces split at every position.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import * as T from '../../../../web/transport/events.js';

// Every event a parser gives for `text` pushed in the given pieces, then ended.
function parse(pieces) {
  const out = [];
  const p = T.createEventParser((ev) => out.push(ev), (ms) => out.push({ retry: ms }));
  for (const piece of pieces) p.push(piece);
  p.end();
  return out;
}

describe('the event-stream parser', () => {
  const ev = (type, data, lastEventId = '') => ({ type, data, lastEventId });
  const cases = [
    ['line ends: LF, CR LF, CR', 'event: stdout\ndata: a\n\nevent: stderr\r\ndata: b\r\n\r\ndata: c\r\r', [ev('stdout', 'a'), ev('stderr', 'b'), ev('message', 'c')]],
    ['comments and fields without a space', ': note\nevent:stderr\ndata:no space\n\n', [ev('stderr', 'no space')]],
    ['only one leading space is removed', 'data:  two\n\n', [ev('message', ' two')]],
    ['data lines join with LF', 'data: {"a":\ndata: 1}\n\n', [ev('message', '{"a":\n1}')]],
    ['an event without data is not dispatched', 'event: stdout\n\ndata: x\n\n', [ev('message', 'x')]],
    ['an empty data field is an event', 'data:\n\n', [ev('message', '')]],
    ['a line without a colon is a field without value', 'data\n\n', [ev('message', '')]],
    ['unknown fields are ignored', 'foo: bar\ndata: y\n\n', [ev('message', 'y')]],
    ['id stays for later events', 'id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n', [ev('message', 'a', '7'), ev('message', 'b', '7'), ev('message', 'c', '')]],
    ['an id with NUL is ignored', 'id: 1\n\nid: x\0y\ndata: a\n\n', [ev('message', 'a', '1')]],
    ['retry in digits only', 'retry: 250\nretry: 1x\nretry:\ndata: a\n\n', [{ retry: 250 }, ev('message', 'a')]],
    ['a leading byte order mark', '\ufeffdata: bom\n\n', [ev('message', 'bom')]],
    ['an unfinished event is dropped', 'data: done\n\ndata: cut\n', [ev('message', 'done')]],
    ['a stream ending in a blank line made of CRs', 'data: end\r\r', [ev('message', 'end')]],
    ['text after the last line end', 'data: a\n\ndata: b', [ev('message', 'a')]],
  ];

  test('gives the same events however the text is split', () => {
    for (const [name, text, want] of cases) {
      assert.deepEqual(parse([text]), want, `${name} (whole)`);
      for (let i = 0; i <= text.length; i++) {
        assert.deepEqual(parse([text.slice(0, i), text.slice(i)]), want, `${name} (split at ${i})`);
      }
      assert.deepEqual(parse([...text]), want, `${name} (one character at a time)`);
    }
  });
});
