/*
 * The update screens. While an update session downloads or unpacks a bundle, both displays show its
 * progress on the GUI's System layer, above every application, and every key goes to these screens.
 *
 * update_ui_startup (the last start-up hook) subscribes to the updater's update state. The first
 * ActionBegin of a session's Download, ShaVerification or Unpack starts the thread "UpdateUi" with the
 * Download or the Prepare scene (a UI thread of an earlier session is asked to end first); a session
 * that only prepares shows nothing. The UI ends when the download is aborted, 4 s after a failure
 * (or at Back), or when the session stops with nothing left to show.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void update_ui_startup(void);

#ifdef __cplusplus
}
#endif
