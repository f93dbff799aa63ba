// Names the viewer's bundle adds to the page's window.
interface Window {
  KovaLogViewer: {
    create: typeof import('./viewer.js').create;
    get: typeof import('./viewer.js').getViewer;
    parseAnsi: (raw: string) => { text: string; runs: object[] };
    MAX_LINES: number;
  };
}
