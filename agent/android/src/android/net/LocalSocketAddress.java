package android.net;

/** The name of a socket in the abstract namespace. */
public class LocalSocketAddress {
    private final String name;

    public LocalSocketAddress(String name) {
        this.name = name;
    }

    public String getName() {
        return name;
    }
}
