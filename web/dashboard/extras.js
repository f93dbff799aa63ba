// @ts-check
// What the session views offer besides reading a session (session-extras.js): notification
// of its end, export as one file, a re-run with its settings. Made here with the page's calls.

import { BASE_PATH, rpcCall, toast } from './core.js';
import { detailPane } from './detail.js';
import { errorText } from './format.js';
import { navigate } from './router.js';
import { addEnvVarRow } from './run.js';
import { createSessionExtras } from './session-extras.js';
import { fetchAllLines, fetchResult } from './viewers.js';

// Notification of a session's end, its export, a re-run with its settings (session-extras.js).
export const extras = createSessionExtras({
  basePath: BASE_PATH,
  toast: toast,
  navigate: navigate,
  rpcCall: rpcCall,
  fetchAllLines: fetchAllLines,
  fetchResult: fetchResult,
  addEnvVarRow: addEnvVarRow,
  detailSessionId: function () {
    return /** @type {number | null} */ (detailPane.sessionId());
  },
  errorText: errorText,
});
