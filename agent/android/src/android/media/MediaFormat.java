package android.media;

import java.util.Map;
import java.util.TreeMap;

public final class MediaFormat {
    public static final String MIMETYPE_VIDEO_AVC = "video/avc";
    public static final String KEY_MIME = "mime";
    public static final String KEY_WIDTH = "width";
    public static final String KEY_HEIGHT = "height";
    public static final String KEY_COLOR_FORMAT = "color-format";
    public static final String KEY_BIT_RATE = "bitrate";
    public static final String KEY_FRAME_RATE = "frame-rate";
    public static final String KEY_I_FRAME_INTERVAL = "i-frame-interval";
    public static final String KEY_REPEAT_PREVIOUS_FRAME_AFTER = "repeat-previous-frame-after";
    public static final String KEY_PRIORITY = "priority";
    public static final String KEY_MAX_B_FRAMES = "max-bframes";
    public static final String KEY_LATENCY = "latency";
    public static final String KEY_LOW_LATENCY = "low-latency";

    private final Map<String, Object> values = new TreeMap<>();

    public static MediaFormat createVideoFormat(String mime, int width, int height) {
        MediaFormat format = new MediaFormat();
        format.setString(KEY_MIME, mime);
        format.setInteger(KEY_WIDTH, width);
        format.setInteger(KEY_HEIGHT, height);
        return format;
    }

    public void setInteger(String name, int value) { values.put(name, value); }
    public void setLong(String name, long value) { values.put(name, value); }
    public void setFloat(String name, float value) { values.put(name, value); }
    public void setString(String name, String value) { values.put(name, value); }
    public boolean containsKey(String name) { return values.containsKey(name); }
    public String getString(String name) { return (String) values.get(name); }

    public int getInteger(String name) {
        Object v = values.get(name);
        if (v == null) {
            throw new NullPointerException("no value for " + name);
        }
        return ((Number) v).intValue();
    }

    public int getInteger(String name, int fallback) {
        Object v = values.get(name);
        return v instanceof Number ? ((Number) v).intValue() : fallback;
    }

    public float getFloat(String name, float fallback) {
        Object v = values.get(name);
        return v instanceof Number ? ((Number) v).floatValue() : fallback;
    }

    public long getLong(String name, long fallback) {
        Object v = values.get(name);
        return v instanceof Number ? ((Number) v).longValue() : fallback;
    }

    @Override
    public String toString() { return "{" + values.toString().replaceAll("^\\{|\\}$", "") + "}"; }
}
