package android.view;

import java.util.Locale;

/** A touch, pinch or scroll event with its pointers, as the input system receives it. */
public final class MotionEvent extends InputEvent {
    public static final int ACTION_DOWN = 0;
    public static final int ACTION_UP = 1;
    public static final int ACTION_MOVE = 2;
    public static final int ACTION_CANCEL = 3;
    public static final int ACTION_POINTER_DOWN = 5;
    public static final int ACTION_POINTER_UP = 6;
    public static final int ACTION_SCROLL = 8;
    public static final int ACTION_MASK = 0xff;
    public static final int AXIS_X = 0;
    public static final int AXIS_Y = 1;
    public static final int AXIS_PRESSURE = 2;
    public static final int AXIS_SIZE = 3;
    public static final int AXIS_VSCROLL = 9;
    public static final int AXIS_HSCROLL = 10;
    public static final int TOOL_TYPE_FINGER = 1;
    public static final int TOOL_TYPE_MOUSE = 3;

    private long downTime;
    private long eventTime;
    private int action;
    private int metaState;
    private int buttonState;
    private int deviceId;
    private int source;
    private int flags;
    private PointerProperties[] properties;
    private PointerCoords[] coords;

    private MotionEvent() {}

    public static MotionEvent obtain(long downTime, long eventTime, int action, float x, float y, float pressure,
            float size, int metaState, float xPrecision, float yPrecision, int deviceId, int edgeFlags) {
        PointerProperties p = new PointerProperties();
        p.id = 0;
        p.toolType = TOOL_TYPE_FINGER;
        PointerCoords c = new PointerCoords();
        c.x = x;
        c.y = y;
        c.pressure = pressure;
        c.size = size;
        return obtain(downTime, eventTime, action, 1, new PointerProperties[] {p}, new PointerCoords[] {c},
                metaState, 0, xPrecision, yPrecision, deviceId, edgeFlags, InputDevice.SOURCE_TOUCHSCREEN, 0);
    }

    public static MotionEvent obtain(long downTime, long eventTime, int action, int pointerCount,
            PointerProperties[] pointerProperties, PointerCoords[] pointerCoords, int metaState, int buttonState,
            float xPrecision, float yPrecision, int deviceId, int edgeFlags, int source, int flags) {
        if (pointerCount < 1 || pointerProperties.length < pointerCount || pointerCoords.length < pointerCount) {
            throw new IllegalArgumentException("pointerCount must be at least 1");
        }
        MotionEvent e = new MotionEvent();
        e.downTime = downTime;
        e.eventTime = eventTime;
        e.action = action;
        e.metaState = metaState;
        e.buttonState = buttonState;
        e.deviceId = deviceId;
        e.source = source;
        e.flags = flags;
        e.properties = new PointerProperties[pointerCount];
        e.coords = new PointerCoords[pointerCount];
        for (int i = 0; i < pointerCount; i++) {
            e.properties[i] = new PointerProperties(pointerProperties[i]);
            e.coords[i] = new PointerCoords(pointerCoords[i]);
        }
        return e;
    }

    public int getAction() { return action; }
    public int getActionMasked() { return action & ACTION_MASK; }
    public int getPointerCount() { return coords.length; }
    public int getPointerId(int index) { return properties[index].id; }
    public int getToolType(int index) { return properties[index].toolType; }
    public float getX() { return coords[0].x; }
    public float getY() { return coords[0].y; }
    public float getX(int index) { return coords[index].x; }
    public float getY(int index) { return coords[index].y; }
    public float getAxisValue(int axis, int index) { return coords[index].getAxisValue(axis); }
    public long getDownTime() { return downTime; }
    public int getMetaState() { return metaState; }
    public int getButtonState() { return buttonState; }
    public int getDeviceId() { return deviceId; }
    public int getFlags() { return flags; }
    @Override public long getEventTime() { return eventTime; }
    @Override public int getSource() { return source; }
    @Override public void setSource(int value) { source = value; }

    /** One line of the phone's events file. */
    @Override
    public String toString() {
        StringBuilder b = new StringBuilder();
        b.append("motion action=").append(action).append(" source=").append(source)
                .append(" count=").append(coords.length);
        for (int i = 0; i < coords.length; i++) {
            b.append(String.format(Locale.ROOT, " id%d=%d tool%d=%d x%d=%.1f y%d=%.1f pressure%d=%.1f", i,
                    properties[i].id, i, properties[i].toolType, i, coords[i].x, i, coords[i].y, i,
                    coords[i].pressure));
            float vscroll = coords[i].getAxisValue(AXIS_VSCROLL);
            if (vscroll != 0f) {
                b.append(String.format(Locale.ROOT, " vscroll%d=%.3f", i, vscroll));
            }
        }
        b.append(" meta=").append(metaState).append(" device=").append(deviceId)
                .append(" down=").append(downTime).append(" time=").append(eventTime);
        return b.toString();
    }

    public static final class PointerProperties {
        public int id;
        public int toolType;

        public PointerProperties() {}
        public PointerProperties(PointerProperties other) { id = other.id; toolType = other.toolType; }
    }

    public static final class PointerCoords {
        public float x;
        public float y;
        public float pressure;
        public float size;
        private final float[] axes = new float[64];

        public PointerCoords() {}

        public PointerCoords(PointerCoords other) {
            x = other.x;
            y = other.y;
            pressure = other.pressure;
            size = other.size;
            System.arraycopy(other.axes, 0, axes, 0, axes.length);
        }

        public void setAxisValue(int axis, float value) {
            switch (axis) {
                case AXIS_X: x = value; break;
                case AXIS_Y: y = value; break;
                case AXIS_PRESSURE: pressure = value; break;
                case AXIS_SIZE: size = value; break;
                default:
                    if (axis < 0 || axis >= axes.length) {
                        throw new IllegalArgumentException("Axis out of range.");
                    }
                    axes[axis] = value;
            }
        }

        public float getAxisValue(int axis) {
            switch (axis) {
                case AXIS_X: return x;
                case AXIS_Y: return y;
                case AXIS_PRESSURE: return pressure;
                case AXIS_SIZE: return size;
                default: return axis < 0 || axis >= axes.length ? 0f : axes[axis];
            }
        }
    }
}
