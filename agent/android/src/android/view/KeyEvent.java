package android.view;

/** A key press or release. */
public class KeyEvent extends InputEvent {
    public static final int ACTION_DOWN = 0;
    public static final int ACTION_UP = 1;
    public static final int FLAG_SOFT_KEYBOARD = 0x2;
    public static final int META_SHIFT_ON = 0x1;
    public static final int META_SHIFT_LEFT_ON = 0x40;
    public static final int KEYCODE_HOME = 3;
    public static final int KEYCODE_BACK = 4;
    public static final int KEYCODE_0 = 7;
    public static final int KEYCODE_A = 29;
    public static final int KEYCODE_SHIFT_LEFT = 59;
    public static final int KEYCODE_SPACE = 62;
    public static final int KEYCODE_ENTER = 66;
    public static final int KEYCODE_DEL = 67;
    public static final int KEYCODE_POWER = 26;

    private final long downTime;
    private final long eventTime;
    private final int action;
    private final int keyCode;
    private final int repeat;
    private final int metaState;
    private final int deviceId;
    private final int scanCode;
    private int flags;
    private int source;

    public KeyEvent(int action, int code) {
        this(0, 0, action, code, 0, 0, KeyCharacterMap.VIRTUAL_KEYBOARD, 0, 0, InputDevice.SOURCE_KEYBOARD);
    }

    public KeyEvent(long downTime, long eventTime, int action, int code, int repeat, int metaState) {
        this(downTime, eventTime, action, code, repeat, metaState, KeyCharacterMap.VIRTUAL_KEYBOARD, 0, 0,
                InputDevice.SOURCE_KEYBOARD);
    }

    public KeyEvent(long downTime, long eventTime, int action, int code, int repeat, int metaState, int deviceId,
            int scancode, int flags, int source) {
        this.downTime = downTime;
        this.eventTime = eventTime;
        this.action = action;
        this.keyCode = code;
        this.repeat = repeat;
        this.metaState = metaState;
        this.deviceId = deviceId;
        this.scanCode = scancode;
        this.flags = flags;
        this.source = source;
    }

    public static KeyEvent changeFlags(KeyEvent event, int flags) {
        KeyEvent copy = new KeyEvent(event.downTime, event.eventTime, event.action, event.keyCode, event.repeat,
                event.metaState, event.deviceId, event.scanCode, flags, event.source);
        return copy;
    }

    public final int getAction() { return action; }
    public final int getKeyCode() { return keyCode; }
    public final int getRepeatCount() { return repeat; }
    public final int getMetaState() { return metaState; }
    public final int getFlags() { return flags; }
    public final int getDeviceId() { return deviceId; }
    public final long getDownTime() { return downTime; }
    @Override public final long getEventTime() { return eventTime; }
    @Override public final int getSource() { return source; }
    @Override public final void setSource(int value) { source = value; }

    /** The character this key produces with its meta state, 0 for none. */
    public int getUnicodeChar() { return KeyCharacterMap.load(KeyCharacterMap.VIRTUAL_KEYBOARD).get(keyCode, metaState); }

    /** One line of the phone's events file. */
    @Override
    public String toString() {
        return "key action=" + action + " code=" + keyCode + " meta=" + metaState + " flags=" + flags + " source="
                + source + " repeat=" + repeat + " unicode=" + getUnicodeChar() + " down=" + downTime + " time="
                + eventTime;
    }
}
