package dev.halvero.phonehost;

import android.view.InputEvent;

/** Injected input: the platform's mode rule, then one line of the phone's events file. */
public final class InputInjection {
    public static final int MODE_NONE = 0;
    public static final int MODE_WAIT_FOR_RESULT = 1;
    public static final int MODE_WAIT_FOR_FINISHED = 2;

    private InputInjection() {}

    public static boolean inject(InputEvent event, int mode) {
        if (mode != MODE_NONE && mode != MODE_WAIT_FOR_FINISHED && mode != MODE_WAIT_FOR_RESULT) {
            throw new IllegalArgumentException("mode is invalid");
        }
        EventLog.append(event.toString());
        return true;
    }
}
