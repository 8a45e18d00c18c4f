package android.os;

import dev.halvero.phonehost.EventLog;

/** Wake locks are recorded in the phone's events file. */
public final class PowerManager {
    public static final int PARTIAL_WAKE_LOCK = 1;

    private PowerManager() {}

    public WakeLock newWakeLock(int levelAndFlags, String tag) {
        if (tag == null) {
            throw new IllegalArgumentException("The tag must not be null.");
        }
        return new WakeLock(levelAndFlags, tag, null, 0);
    }

    public boolean isInteractive() { return dev.halvero.phonehost.PhoneState.displayState() == 2; }

    public final class WakeLock {
        private final String tag;
        private boolean counted = true;
        private int count;

        WakeLock(int flags, String tag, String packageName, int displayId) { this.tag = tag; }

        public synchronized void setReferenceCounted(boolean value) { counted = value; }

        public synchronized void acquire() {
            if (!counted && count > 0) {
                return;
            }
            if (count++ == 0) {
                EventLog.append("wakelock acquire tag=" + tag);
            }
        }

        public synchronized void release() {
            if (count == 0) {
                throw new RuntimeException("WakeLock under-locked " + tag);
            }
            count = counted ? count - 1 : 0;
            if (count == 0) {
                EventLog.append("wakelock release tag=" + tag);
            }
        }

        public synchronized boolean isHeld() { return count > 0; }
    }
}
