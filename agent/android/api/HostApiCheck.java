// Holds the host layer to what each Android release's own classes declare.
//
// For every release N in the listings folder (N.txt, one line per class and member, as
// README.md here describes), the system image of N is the host layer's own sources
// (android/src, without our dev.halvero packages) plus, file by file, the newest of
// android/levels/<L>/{framework,services} with L <= N, as the build makes it. Every
// constructor, method and field that an Android class of that image declares must be
// declared by the class or one of its superclasses in N.txt with the same access,
// static-ness, return type and parameter types; a private member is the simulation's own
// only when no release declares anything of that name in the class, and so is a private
// nested class no release has. A class that N.txt
// marks absent may not be in N's image, and a class the listing does not know at all
// cannot be checked and fails too.
//
// Sources are parsed with the JDK's compiler tree API, nothing is compiled. Types are
// compared by their simple names with generics erased (the listings write what the
// source writes, and a source may qualify a type another one imports).
//
// Usage: java HostApiCheck.java ANDROID_DIR API_DIR
// Prints every difference and exits 1 when there is one.
import com.sun.source.tree.ClassTree;
import com.sun.source.tree.CompilationUnitTree;
import com.sun.source.tree.MethodTree;
import com.sun.source.tree.ModifiersTree;
import com.sun.source.tree.Tree;
import com.sun.source.tree.VariableTree;
import com.sun.source.util.JavacTask;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import javax.lang.model.element.Modifier;
import javax.tools.JavaCompiler;
import javax.tools.StandardJavaFileManager;
import javax.tools.ToolProvider;

public class HostApiCheck {
    static final String[] ANDROID_PREFIXES = {"android.", "com.android.", "dalvik.", "java."};
    static final Pattern QUALIFIER = Pattern.compile("\\b(?:[A-Za-z_$][\\w$]*\\.)+(?=[A-Za-z_$])");

    /** One constructor, method or field: kind is "constructor", "method" or "field". */
    record Member(String owner, String kind, String access, boolean isStatic, String type, String name,
                  String params) {
        String key() {
            return kind + " " + name + "(" + params + ")";
        }

        String show() {
            String sig = switch (kind) {
                case "constructor" -> "(" + params + ")";
                case "method" -> type + " " + name + "(" + params + ")";
                default -> type + " " + name;
            };
            return owner + " " + kind + " " + access + (isStatic ? " static " : " ") + sig;
        }
    }

    /** A class of a listing: its superclass as written and its members. */
    static final class Listed {
        boolean absent;
        String superName;
        final List<Member> members = new ArrayList<>();
    }

    /** A class of an image: kind (class, interface, enum, ...), access and members. */
    record ImageClass(String name, String kind, String access, List<Member> members, String file) {}

    static String simpleTypes(String type) {
        return QUALIFIER.matcher(type).replaceAll("").replace(" ", "").replace(",", ", ");
    }

    static String access(Set<Modifier> m) {
        if (m.contains(Modifier.PUBLIC)) return "public";
        if (m.contains(Modifier.PROTECTED)) return "protected";
        if (m.contains(Modifier.PRIVATE)) return "private";
        return "package";
    }

    /** The erased type as the source writes it, without annotations, by simple names. */
    static String type(Tree t) {
        if (t == null) return "";
        StringBuilder b = new StringBuilder();
        int depth = 0;
        for (char c : t.toString().toCharArray()) {
            if (c == '<') depth++;
            else if (c == '>') depth--;
            else if (depth == 0) b.append(c);
        }
        return simpleTypes(b.toString().replaceAll("@[\\w.]+(\\([^)]*\\))?\\s*", "").trim());
    }

    // ---- listings ----

    static Map<String, Listed> readListing(Path file) throws IOException {
        Map<String, Listed> classes = new HashMap<>();
        for (String line : Files.readAllLines(file, StandardCharsets.UTF_8)) {
            if (line.isEmpty() || line.startsWith("#")) continue;
            String[] head = line.split(" ", 3);
            Listed c = classes.computeIfAbsent(head[0], k -> new Listed());
            if (head[1].equals("absent")) {
                c.absent = true;
                continue;
            }
            String rest = head[2];
            int ext = rest.indexOf(" extends ");
            switch (head[1]) {
                case "constructor", "method", "field" -> c.members.add(parseMember(head[0], head[1], rest));
                default -> c.superName = ext < 0 ? null : simpleTypes(rest.substring(ext + 9).trim());
            }
        }
        return classes;
    }

    static final Set<String> MODIFIER_WORDS = Set.of("static", "abstract", "final", "native");

    static Member parseMember(String owner, String kind, String rest) {
        String[] words = rest.split(" ");
        String access = words[0];
        boolean isStatic = false;
        int i = 1;
        while (i < words.length && MODIFIER_WORDS.contains(words[i])) {
            isStatic |= words[i].equals("static");
            i++;
        }
        String sig = String.join(" ", List.of(words).subList(i, words.length));
        if (kind.equals("field")) {
            int space = sig.lastIndexOf(' ');
            return new Member(owner, kind, access, isStatic, simpleTypes(sig.substring(0, space)),
                    sig.substring(space + 1), "");
        }
        int open = sig.indexOf('(');
        String params = simpleTypes(sig.substring(open + 1, sig.lastIndexOf(')')));
        if (kind.equals("constructor")) {
            return new Member(owner, kind, access, isStatic, "", "<init>", params);
        }
        String before = sig.substring(0, open);
        int space = before.lastIndexOf(' ');
        return new Member(owner, kind, access, isStatic, simpleTypes(before.substring(0, space)),
                before.substring(space + 1), params);
    }

    /** The listed class a simple superclass name means: same package first, else the only one. */
    static String resolveSuper(Map<String, Listed> listing, String from, String superName) {
        String simple = superName.substring(superName.lastIndexOf('.') + 1);
        String pkg = from.substring(0, from.lastIndexOf('.') + 1);
        List<String> found = listing.keySet().stream()
                .filter(n -> n.endsWith("." + simple) || n.endsWith("$" + simple))
                .sorted().collect(Collectors.toList());
        for (String n : found) {
            if (n.startsWith(pkg) && n.indexOf('.', pkg.length()) < 0) return n;
        }
        return found.size() == 1 ? found.get(0) : null;
    }

    /** The class's members and those of its listed superclasses, nearest first. */
    static List<Member> chain(Map<String, Listed> listing, String name) {
        List<Member> all = new ArrayList<>();
        Set<String> seen = new HashSet<>();
        String at = name;
        while (at != null && seen.add(at)) {
            Listed c = listing.get(at);
            if (c == null || c.absent) break;
            all.addAll(c.members);
            at = c.superName == null ? null : resolveSuper(listing, at, c.superName);
        }
        return all;
    }

    // ---- images ----

    /** Relative path to file: the host layer's Android sources, then each level up to the release. */
    static Map<String, Path> imageFiles(Path android, int release) throws IOException {
        Map<String, Path> files = new TreeMap<>();
        Path src = android.resolve("src");
        try (Stream<Path> walk = Files.walk(src)) {
            for (Path p : (Iterable<Path>) walk.filter(p -> p.toString().endsWith(".java"))::iterator) {
                files.put(src.relativize(p).toString(), p);
            }
        }
        Path levels = android.resolve("levels");
        List<Integer> numbers;
        try (Stream<Path> list = Files.list(levels)) {
            numbers = list.map(p -> Integer.parseInt(p.getFileName().toString())).sorted().toList();
        }
        for (int level : numbers) {
            if (level > release) break;
            for (String part : new String[] {"framework", "services"}) {
                Path root = levels.resolve(String.valueOf(level)).resolve(part);
                if (!Files.isDirectory(root)) continue;
                try (Stream<Path> walk = Files.walk(root)) {
                    for (Path p : (Iterable<Path>) walk.filter(p -> p.toString().endsWith(".java"))::iterator) {
                        files.put(root.relativize(p).toString(), p);
                    }
                }
            }
        }
        return files;
    }

    static List<ImageClass> parseImage(JavaCompiler compiler, StandardJavaFileManager fm, Map<String, Path> files)
            throws IOException {
        List<ImageClass> classes = new ArrayList<>();
        JavacTask task = (JavacTask) compiler.getTask(null, fm, d -> {}, List.of("-proc:none"), null,
                fm.getJavaFileObjectsFromPaths(files.values()));
        for (CompilationUnitTree unit : task.parse()) {
            String pkg = unit.getPackageName() == null ? "" : unit.getPackageName().toString() + ".";
            String file = unit.getSourceFile().getName();
            for (Tree t : unit.getTypeDecls()) {
                if (t instanceof ClassTree c) collect(c, pkg, false, file, classes);
            }
        }
        return classes;
    }

    static String modsAccess(ModifiersTree m, boolean inInterface) {
        Set<Modifier> flags = m.getFlags();
        return inInterface && !flags.contains(Modifier.PRIVATE) ? "public" : access(flags);
    }

    static void collect(ClassTree c, String prefix, boolean outerInterface, String file, List<ImageClass> out) {
        String name = prefix + c.getSimpleName();
        boolean iface = c.getKind() == Tree.Kind.INTERFACE || c.getKind() == Tree.Kind.ANNOTATION_TYPE;
        List<Member> members = new ArrayList<>();
        for (Tree t : c.getMembers()) {
            if (t instanceof MethodTree m) {
                StringBuilder params = new StringBuilder();
                for (VariableTree v : m.getParameters()) {
                    if (params.length() > 0) params.append(", ");
                    params.append(type(v.getType()));
                }
                boolean ctor = m.getName().contentEquals("<init>");
                members.add(new Member(name, ctor ? "constructor" : "method", modsAccess(m.getModifiers(), iface),
                        m.getModifiers().getFlags().contains(Modifier.STATIC), ctor ? "" : type(m.getReturnType()),
                        m.getName().toString(), params.toString()));
            } else if (t instanceof VariableTree v) {
                boolean isStatic = iface || v.getModifiers().getFlags().contains(Modifier.STATIC);
                members.add(new Member(name, "field", iface ? "public" : access(v.getModifiers().getFlags()),
                        isStatic, type(v.getType()), v.getName().toString(), ""));
            }
        }
        out.add(new ImageClass(name, c.getKind().toString().toLowerCase(), modsAccess(c.getModifiers(),
                outerInterface), members, file));
        for (Tree t : c.getMembers()) {
            if (t instanceof ClassTree inner) collect(inner, name + "$", iface, file, out);
        }
    }

    // ---- the check ----

    static boolean isAndroid(String name) {
        for (String p : ANDROID_PREFIXES) {
            if (name.startsWith(p)) return true;
        }
        return false;
    }

    /** Names and constructor parameter lists any release declares in the class. */
    static Set<String> usedNames(List<Map<String, Listed>> listings, String owner) {
        Set<String> used = new HashSet<>();
        for (Map<String, Listed> listing : listings) {
            Listed c = listing.get(owner);
            if (c == null) continue;
            for (Member m : c.members) {
                used.add(m.kind.equals("constructor") ? "(" + m.params + ")" : m.name);
            }
        }
        return used;
    }

    static List<String> check(int release, List<ImageClass> image, Map<String, Listed> listing,
                              List<Map<String, Listed>> all) {
        List<String> problems = new ArrayList<>();
        for (ImageClass c : image) {
            if (!isAndroid(c.name)) continue;
            Listed listed = listing.get(c.name);
            if (listed == null && c.name.contains("$") && c.access.equals("private")
                    && all.stream().noneMatch(l -> l.containsKey(c.name))) {
                continue; // a private helper class of the simulation, under a name no release uses
            }
            if (listed == null) {
                problems.add(c.name + ": not in the listing of " + release + ", so it cannot be checked (" + c.file
                        + ")");
                continue;
            }
            if (listed.absent) {
                problems.add(c.name + ": release " + release + " has no such class, but its image has one ("
                        + c.file + ")");
                continue;
            }
            List<Member> chain = chain(listing, c.name);
            Map<String, Member> byKey = new LinkedHashMap<>();
            for (Member m : chain) byKey.putIfAbsent(m.key(), m);
            Set<String> used = usedNames(all, c.name);
            List<Member> members = new ArrayList<>(c.members);
            boolean hasCtor = members.stream().anyMatch(m -> m.kind.equals("constructor"));
            boolean listedCtor = listed.members.stream().anyMatch(m -> m.kind.equals("constructor"));
            if (c.kind.equals("class") && !hasCtor && listedCtor) {
                // The compiler's default constructor, which the release's class does not have.
                members.add(new Member(c.name, "constructor", c.access, false, "", "<init>", ""));
            }
            for (Member m : members) {
                Member real = m.kind.equals("constructor")
                        ? listed.members.stream().filter(x -> x.key().equals(m.key())).findFirst().orElse(null)
                        : byKey.get(m.key());
                if (real == null) {
                    String usedKey = m.kind.equals("constructor") ? "(" + m.params + ")" : m.name;
                    if (m.access.equals("private") && !used.contains(usedKey)) continue;
                    problems.add(m.show() + ": release " + release + " declares no such " + m.kind
                            + nearest(chain, m));
                    continue;
                }
                List<String> diffs = new ArrayList<>();
                if (!real.access.equals(m.access)) diffs.add("access");
                if (real.isStatic != m.isStatic) diffs.add("static");
                if (!real.type.equals(m.type)) diffs.add("type");
                if (!diffs.isEmpty()) {
                    problems.add(m.show() + ": release " + release + " has " + real.show() + " (differs in "
                            + String.join(", ", diffs) + ")");
                }
            }
        }
        return problems;
    }

    /** What the release has under the same name, to point at the likely fix. */
    static String nearest(List<Member> chain, Member m) {
        List<String> same = chain.stream().filter(x -> x.kind.equals(m.kind) && x.name.equals(m.name))
                .map(Member::show).limit(3).toList();
        return same.isEmpty() ? "" : "; it has " + String.join(" | ", same);
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 2) {
            System.err.println("usage: java HostApiCheck.java ANDROID_DIR API_DIR");
            System.exit(2);
        }
        Path android = Paths.get(args[0]);
        Path api = Paths.get(args[1]);
        List<Integer> releases;
        try (Stream<Path> list = Files.list(api)) {
            releases = list.map(p -> p.getFileName().toString()).filter(n -> n.matches("\\d+\\.txt"))
                    .map(n -> Integer.parseInt(n.substring(0, n.length() - 4))).sorted().toList();
        }
        if (releases.isEmpty()) {
            System.err.println("no listings (NN.txt) in " + api);
            System.exit(2);
        }
        List<Map<String, Listed>> listings = new ArrayList<>();
        for (int release : releases) listings.add(readListing(api.resolve(release + ".txt")));
        JavaCompiler compiler = ToolProvider.getSystemJavaCompiler();
        int total = 0;
        try (StandardJavaFileManager fm = compiler.getStandardFileManager(null, null, StandardCharsets.UTF_8)) {
            for (int i = 0; i < releases.size(); i++) {
                Map<String, Path> files = imageFiles(android, releases.get(i));
                files.keySet().removeIf(rel -> rel.startsWith("dev/"));
                List<ImageClass> image = parseImage(compiler, fm, files);
                List<String> problems = check(releases.get(i), image, listings.get(i), listings);
                long checked = image.stream().filter(c -> isAndroid(c.name)).count();
                System.out.println("release " + releases.get(i) + ": " + checked + " classes, "
                        + problems.size() + " differences");
                for (String p : problems) System.out.println("  " + p);
                total += problems.size();
            }
        }
        System.exit(total == 0 ? 0 : 1);
    }
}
