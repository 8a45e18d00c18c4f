package android.os;

import java.util.LinkedHashMap;
import java.util.Map;

public class Bundle {
    private final Map<String, Object> values = new LinkedHashMap<>();

    public void putInt(String key, int value) { values.put(key, value); }
    public void putLong(String key, long value) { values.put(key, value); }
    public void putString(String key, String value) { values.put(key, value); }
    public boolean containsKey(String key) { return values.containsKey(key); }
    public int getInt(String key) { Object v = values.get(key); return v instanceof Integer ? (Integer) v : 0; }
    public java.util.Set<String> keySet() { return values.keySet(); }
    @Override public String toString() { return "Bundle" + values; }
}
