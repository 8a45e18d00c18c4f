package dev.halvero.agent;

import android.content.ClipData;
import android.content.ClipboardManager;
import android.content.Context;
import android.os.SystemClock;
import android.util.Log;

/**
 * Text the virtual keyboard's key map cannot type (emoji, CJK, many accented letters)
 * goes through the phone's clipboard and the paste key. What the user had on the
 * clipboard is put back shortly after the last paste (the focused app reads the clipboard
 * when it handles the key, after the injection returns), or when the connection ends.
 * The clipboard is the shell context's: its package is the shell's, which the clipboard
 * service checks against the calling user. Where the release does not let the shell read
 * the clipboard, nothing can be kept and the clipboard is cleared instead.
 */
final class ClipboardText {
    static final int KEYCODE_PASTE = 279;
    static final long RESTORE_AFTER_MS = 500;
    static final String LABEL = "Orvane text";

    private static ClipboardManager clipboard;
    /** A paste of ours is on the clipboard; saved is what to put back (null: clear). */
    private static boolean holding;
    private static ClipData saved;
    private static long restoreAt;
    private static Thread restorer;
    /** The clip text last seen or set by us; the watcher reports only other texts. */
    private static String known;
    private static boolean watching;

    private ClipboardText() {}

    static synchronized void init(Context context) {
        try {
            clipboard = (ClipboardManager) context.getSystemService(Context.CLIPBOARD_SERVICE);
        } catch (Throwable t) {
            Log.w(ControlStreamMain.TAG, "clipboard unavailable " + t);
        }
    }

    /** Puts the text on the clipboard, keeping the user's clip the first time. */
    static synchronized void put(String text) {
        if (clipboard == null) {
            throw new IllegalStateException("ClipboardManager is unavailable");
        }
        if (!holding) {
            saved = readQuietly();
            holding = true;
        }
        clipboard.setPrimaryClip(ClipData.newPlainText(LABEL, text));
    }

    /**
     * Puts the PC's clip on the clipboard to stay: it is the user's own clip now, so
     * nothing is put back, and the watcher does not send it back to the PC.
     */
    static synchronized void putToKeep(String text) {
        if (clipboard == null) {
            throw new IllegalStateException("ClipboardManager is unavailable");
        }
        clipboard.setPrimaryClip(ClipData.newPlainText(LABEL, text));
        holding = false;
        saved = null;
        known = text;
    }

    /** Starts watching: what is on the clipboard now is known and not reported. */
    static synchronized void startWatching() {
        if (!watching) {
            watching = true;
            known = textOf(readQuietly());
        }
    }

    static synchronized void stopWatching() {
        watching = false;
        known = null;
    }

    /**
     * The clipboard's text when the user changed it since the last call, else null. A
     * paste of ours still on the clipboard is not the user's and is skipped.
     */
    static synchronized String takeChange() {
        if (!watching || holding || clipboard == null) {
            return null;
        }
        String text = textOf(readQuietly());
        if (text == null || text.isEmpty() || text.equals(known)) {
            return null;
        }
        known = text;
        return text;
    }

    private static String textOf(ClipData clip) {
        if (clip == null || clip.getItemCount() == 0) {
            return null;
        }
        CharSequence text = clip.getItemAt(0).getText();
        return text == null ? null : text.toString();
    }

    private static ClipData readQuietly() {
        try {
            return clipboard.getPrimaryClip();
        } catch (Throwable t) {
            return null;
        }
    }

    /** Puts the user's clip back once no paste has come for a moment. */
    static synchronized void restoreLater() {
        restoreAt = SystemClock.uptimeMillis() + RESTORE_AFTER_MS;
        if (restorer != null) {
            return;
        }
        restorer = new Thread(new Runnable() {
            @Override
            public void run() {
                while (true) {
                    long wait;
                    synchronized (ClipboardText.class) {
                        wait = restoreAt - SystemClock.uptimeMillis();
                        if (wait <= 0) {
                            restorer = null;
                            restoreNow();
                            return;
                        }
                    }
                    try {
                        Thread.sleep(wait);
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }
        }, "orvane-clipboard-restore");
        restorer.setDaemon(true);
        restorer.start();
    }

    /** Puts the user's clip back now, if a paste of ours is still on the clipboard. */
    static synchronized void restoreNow() {
        if (!holding) {
            return;
        }
        holding = false;
        ClipData previous = saved;
        saved = null;
        // The user's clip coming back is no news to the PC.
        known = textOf(previous);
        try {
            if (previous != null) {
                clipboard.setPrimaryClip(previous);
            } else {
                clipboard.clearPrimaryClip();
            }
            Log.i(ControlStreamMain.TAG, "clipboard restored previous=" + (previous != null ? "kept" : "none"));
        } catch (Throwable t) {
            Log.w(ControlStreamMain.TAG, "clipboard not restored " + t);
        }
    }
}
