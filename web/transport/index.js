// @ts-check
// How the page reaches the service with its access token: the fragment token, the
// event-stream parser and the fetch-read stream, published as window.KovaTransport.
import { DEFAULT_RETRY_MS, createEventParser } from './events.js';
import { CLOSED, CONNECTING, OPEN, openEventStream } from './stream.js';
import { isToken, takeFragmentToken } from './token.js';

window.KovaTransport = {
  CONNECTING,
  OPEN,
  CLOSED,
  DEFAULT_RETRY_MS,
  takeFragmentToken,
  isToken,
  createEventParser,
  openEventStream,
};
