package android.view;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The virtual keyboard's character map: printable ASCII, newline and tab. Characters
 * without a key give no events, as on the phone.
 */
public class KeyCharacterMap {
    public static final int VIRTUAL_KEYBOARD = -1;

    private static final int SHIFT = KeyEvent.META_SHIFT_ON | KeyEvent.META_SHIFT_LEFT_ON;
    private static final Map<Character, int[]> KEYS = new HashMap<>();
    private static final Map<Long, Character> CHARS = new HashMap<>();

    static {
        for (char c = 'a'; c <= 'z'; c++) {
            put(c, KeyEvent.KEYCODE_A + (c - 'a'), 0);
            put(Character.toUpperCase(c), KeyEvent.KEYCODE_A + (c - 'a'), SHIFT);
        }
        for (char c = '0'; c <= '9'; c++) {
            put(c, KeyEvent.KEYCODE_0 + (c - '0'), 0);
        }
        String shiftedDigits = ")!@#$%^&*(";
        for (int i = 0; i < shiftedDigits.length(); i++) {
            put(shiftedDigits.charAt(i), KeyEvent.KEYCODE_0 + i, SHIFT);
        }
        put(' ', 62, 0);
        put('\n', 66, 0);
        put('\t', 61, 0);
        Object[][] plain = {{',', 55}, {'.', 56}, {'`', 68}, {'-', 69}, {'=', 70}, {'[', 71}, {']', 72},
                {'\\', 73}, {';', 74}, {'\'', 75}, {'/', 76}};
        for (Object[] p : plain) {
            put((Character) p[0], (Integer) p[1], 0);
        }
        Object[][] shifted = {{'<', 55}, {'>', 56}, {'~', 68}, {'_', 69}, {'+', 70}, {'{', 71}, {'}', 72},
                {'|', 73}, {':', 74}, {'"', 75}, {'?', 76}};
        for (Object[] p : shifted) {
            put((Character) p[0], (Integer) p[1], SHIFT);
        }
    }

    private static void put(char c, int code, int meta) {
        if (!KEYS.containsKey(c)) {
            KEYS.put(c, new int[] {code, meta});
        }
        CHARS.put(((long) code << 32) | (meta == 0 ? 0 : 1), c);
    }

    /** The character a key types with these meta keys, 0 for none. */
    public int get(int keyCode, int metaState) {
        Character c = CHARS.get(((long) keyCode << 32) | ((metaState & KeyEvent.META_SHIFT_ON) != 0 ? 1 : 0));
        return c == null ? 0 : c;
    }

    private final int deviceId;

    private KeyCharacterMap(int deviceId) { this.deviceId = deviceId; }

    public static KeyCharacterMap load(int deviceId) { return new KeyCharacterMap(deviceId); }

    /** Key events typing the characters, or null when one of them has no key. */
    public KeyEvent[] getEvents(char[] chars) {
        if (chars == null) {
            throw new IllegalArgumentException("chars must not be null.");
        }
        List<KeyEvent> events = new ArrayList<>();
        long now = android.os.SystemClock.uptimeMillis();
        for (char c : chars) {
            int[] key = KEYS.get(c);
            if (key == null) {
                return null;
            }
            int meta = key[1];
            if (meta != 0) {
                events.add(event(now, KeyEvent.ACTION_DOWN, KeyEvent.KEYCODE_SHIFT_LEFT, meta));
            }
            events.add(event(now, KeyEvent.ACTION_DOWN, key[0], meta));
            events.add(event(now, KeyEvent.ACTION_UP, key[0], meta));
            if (meta != 0) {
                events.add(event(now, KeyEvent.ACTION_UP, KeyEvent.KEYCODE_SHIFT_LEFT, 0));
            }
        }
        return events.toArray(new KeyEvent[0]);
    }

    private KeyEvent event(long now, int action, int code, int meta) {
        return new KeyEvent(now, now, action, code, 0, meta, deviceId, 0, 0, InputDevice.SOURCE_KEYBOARD);
    }
}
