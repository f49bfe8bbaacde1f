export { getBridge, setBridge } from "./host";
export {
  SERVICE_ORIGIN,
  fetchService,
  isHosted,
  openSitePage,
  requestJson,
  type JsonReply,
  type RequestOptions,
  type ServiceResponse,
} from "./service";
export {
  REFRESH_MARGIN_MS,
  SESSION_KEY,
  getAccessToken,
  initSessionStore,
  loadSession,
  onSessionChange,
  saveSession,
  sessionFromServer,
  type Session,
} from "./session";
export {
  signInWithEmail,
  signInWithSteam,
  signOut,
  signUpWithEmail,
  type AuthResult,
} from "./auth";
export { BASELINE_NOTE, LEDGER_FILE, type LedgerRecord, type SyncLedger } from "./ledger";
export { uploadReplay, type UploadResult } from "./upload";
export {
  MAX_REPLAY_BYTES,
  ReplayWatcher,
  SCAN_INTERVAL_MS,
  SETTLE_MS,
  UPLOAD_PAUSE_MS,
  locateReplayFolder,
  type LogEntry,
  type LogLevel,
  type ReplayFile,
} from "./watcher";
