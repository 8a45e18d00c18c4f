package android.content;

public final class AttributionSource {
    private final int hostUid;
    private final String hostPackageName;

    private AttributionSource(int uid, String packageName) {
        hostUid = uid;
        hostPackageName = packageName;
    }

    public int getUid() { return hostUid; }
    public String getPackageName() { return hostPackageName; }
    @Override public String toString() { return "AttributionSource { uid = " + hostUid + ", packageName = " + hostPackageName + " }"; }

    public static final class Builder {
        private final int uid;
        private String packageName;

        public Builder(int uid) { this.uid = uid; }
        public Builder setPackageName(String value) { packageName = value; return this; }
        public AttributionSource build() { return new AttributionSource(uid, packageName); }
    }
}
