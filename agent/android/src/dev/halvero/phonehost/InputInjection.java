package dev.halvero.phonehost;

import android.view.InputEvent;
import android.view.KeyEvent;

/** Injected input: the platform's mode rule, then one line of the phone's events file. */
public final class InputInjection {
    public static final int MODE_NONE = 0;
    public static final int MODE_WAIT_FOR_RESULT = 1;
    public static final int MODE_WAIT_FOR_FINISHED = 2;
    public static final int KEYCODE_PASTE = 279;

    private InputInjection() {}

    public static boolean inject(InputEvent event, int mode) {
        if (mode != MODE_NONE && mode != MODE_WAIT_FOR_FINISHED && mode != MODE_WAIT_FOR_RESULT) {
            throw new IllegalArgumentException("mode is invalid");
        }
        EventLog.append(event.toString());
        if (event instanceof KeyEvent) {
            pasteIfPasteKey((KeyEvent) event);
        }
        return true;
    }

    /**
     * The focused text field handles the paste key: it reads the clipboard (as the app in
     * focus, which needs no permission) and the text lands as typed text.
     */
    private static void pasteIfPasteKey(KeyEvent key) {
        if (key.getKeyCode() != KEYCODE_PASTE || key.getAction() != KeyEvent.ACTION_DOWN) {
            return;
        }
        String text = ClipboardService.readAsFocusedApp();
        if (text != null && !text.isEmpty()) {
            EventLog.append("text " + text.replace('\n', ' ').replace('\r', ' '));
        }
    }
}
