// Names the transport's bundle adds to the page's window.
interface Window {
  KovaTransport: {
    CONNECTING: number;
    OPEN: number;
    CLOSED: number;
    DEFAULT_RETRY_MS: number;
    takeFragmentToken: typeof import('./token.js').takeFragmentToken;
    isToken: typeof import('./token.js').isToken;
    createEventParser: typeof import('./events.js').createEventParser;
    openEventStream: typeof import('./stream.js').openEventStream;
  };
}
