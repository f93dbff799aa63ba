// @ts-check
// The functions the page's inline handlers and generated markup call, published on window
// (the bundle is a classic script: nothing else of it is global).

import { adminRefreshHealth, clearLocalState, openOpenRpcSpec, reloadServer, stopAllSessions, switchAdminSubtab } from './admin.js';
import { apidocsCopy, apidocsFilter, apidocsSelect, apidocsToggleGroup } from './apidocs.js';
import { detailComparePrevious } from './compare.js';
import { toast } from './core.js';
import { closeDetail, detailClearLogs, detailRerun, detailStop, detailToggleTail } from './detail.js';
import { clearLogsViewer, loadStaticLogs, openLogsForSession, viewLogs } from './logs.js';
import { navigate, switchTab } from './router.js';
import { addEnvVarRow, removeEnvVarRow } from './run.js';
import { clearSessionSelection, compareSelectedSessions, filterSessions, loadSessions, stopSelectedSessions, stopSession, toggleAllSessions, toggleSession, viewDetail } from './sessions.js';

/** Publishes the functions on window; called once, as the script loads. */
export function publishWindowFunctions() {
  Object.assign(window, {
    switchTab: switchTab,
    navigate: navigate,
    toast: toast,
    loadSessions: loadSessions,
    refreshAll: loadSessions,
    filterSessions: filterSessions,
    toggleSession: toggleSession,
    toggleAllSessions: toggleAllSessions,
    clearSessionSelection: clearSessionSelection,
    stopSession: stopSession,
    stopSelectedSessions: stopSelectedSessions,
    compareSelectedSessions: compareSelectedSessions,
    detailComparePrevious: detailComparePrevious,
    viewDetail: viewDetail,
    closeDetail: closeDetail,
    detailClearLogs: detailClearLogs,
    detailToggleTail: detailToggleTail,
    detailStop: detailStop,
    detailRerun: detailRerun,
    addEnvVarRow: addEnvVarRow,
    removeEnvVarRow: removeEnvVarRow,
    clearLogsViewer: clearLogsViewer,
    loadStaticLogs: loadStaticLogs,
    viewLogs: viewLogs,
    openLogsForSession: openLogsForSession,
    stopAllSessions: stopAllSessions,
    reloadServer: reloadServer,
    clearLocalState: clearLocalState,
    openOpenRpcSpec: openOpenRpcSpec,
    switchAdminSubtab: switchAdminSubtab,
    adminRefreshHealth: adminRefreshHealth,
    apidocsToggleGroup: apidocsToggleGroup,
    apidocsSelect: apidocsSelect,
    apidocsFilter: apidocsFilter,
    apidocsCopy: apidocsCopy,
  });
}
