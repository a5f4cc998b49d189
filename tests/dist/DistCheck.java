import java.io.DataInputStream;
import java.io.IOException;
import java.lang.module.ModuleDescriptor;
import java.lang.module.ModuleFinder;
import java.lang.reflect.Modifier;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.jar.Attributes;
import java.util.jar.JarFile;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import javax.xml.parsers.DocumentBuilderFactory;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.Node;

/**
 * Reads the release set and lists every way it falls short of what a Maven
 * repository and a Java 11 user expect; exits 1 when there is any.
 *   java DistCheck.java DIST_BASE VERSION LICENSE PLATFORM...
 * LICENSE is the licence every jar must carry as META-INF/LICENSE.
 */
public final class DistCheck {
    static final List<String> faults = new ArrayList<>();

    static void check(boolean ok, String fault) {
        if (!ok) {
            faults.add(fault);
        }
    }

    public static void main(String[] args) throws Exception {
        String base = args[0];
        String version = args[1];
        String license = Files.readString(Path.of(args[2]));
        Set<String> platforms = new TreeSet<>(List.of(args).subList(3, args.length));
        Path jar = Path.of(base + ".jar");

        // The Maven layout: GROUP/ARTIFACT/VERSION/ARTIFACT-VERSION.
        Path expected = Path.of("com", "orv", "zunjava", version, "zunjava-" + version + ".jar");
        check(jar.endsWith(expected), jar + " is not laid out as " + expected);

        // The pom's coordinates.
        Document pom = DocumentBuilderFactory.newInstance().newDocumentBuilder().parse(Path.of(base + ".pom").toFile());
        for (String[] field : new String[][] {
                {"groupId", "com.orv"}, {"artifactId", "zunjava"}, {"version", version}, {"packaging", "jar"},
                {"licenses/license/name", "Apache License, Version 2.0"},
                {"licenses/license/url", "https://www.apache.org/licenses/LICENSE-2.0.txt"}}) {
            String got = pomField(pom, field[0]);
            check(field[1].equals(got), "pom " + field[0] + " is " + got + ", not " + field[1]);
        }
        // What a repository such as Maven Central asks for besides.
        for (String field : new String[] {"name", "description", "url", "developers/developer/name", "scm/url",
                "scm/connection"}) {
            String got = pomField(pom, field);
            check(got != null && !got.isEmpty(), "the pom has no " + field);
        }
        String connection = pomField(pom, "scm/connection");
        check(connection != null && connection.startsWith("scm:git:"), "the pom's scm connection is " + connection);

        Set<String> publicSources = new TreeSet<>();
        for (String suffix : new String[] {".jar", "-sources.jar", "-javadoc.jar", "-debug.jar"}) {
            try (JarFile j = new JarFile(base + suffix)) {
                check(license.equals(text(j, "META-INF/LICENSE")),
                        "zunjava-" + version + suffix + " does not carry the licence as META-INF/LICENSE");
            }
        }

        try (JarFile j = new JarFile(jar.toFile())) {
            // The manifest.
            Attributes m = j.getManifest().getMainAttributes();
            check(version.equals(m.getValue("Implementation-Version")),
                    "Implementation-Version is " + m.getValue("Implementation-Version"));

            // An explicit module, which jlink takes: its one package exported
            // to everyone, and jdk.net, which the local servers' peer check
            // needs, resolved wherever the module is.
            ModuleDescriptor module = ModuleFinder.of(jar).findAll().iterator().next().descriptor();
            check(module.name().equals("com.orv.zunjava"), "the module is named " + module.name());
            check(!module.isAutomatic(), "the jar is an automatic module");
            check(module.exports().stream().map(e -> e.source() + (e.isQualified() ? " to " + e.targets() : ""))
                            .collect(Collectors.toSet()).equals(Set.of("com.orv.zunjava")),
                    "the module exports " + module.exports());
            check(module.requires().stream().anyMatch(r -> r.name().equals("jdk.net") && r.modifiers().isEmpty()),
                    "the module does not require jdk.net: " + module.requires());

            // Every class for Java 11 (class file version 55).
            List<String> classes = j.stream().map(e -> e.getName()).filter(n -> n.endsWith(".class"))
                    .collect(Collectors.toList());
            check(!classes.isEmpty(), "the jar has no classes");
            for (String c : classes) {
                try (DataInputStream in = new DataInputStream(j.getInputStream(j.getEntry(c)))) {
                    in.readInt();
                    in.readUnsignedShort();
                    int major = in.readUnsignedShort();
                    check(major == 55, c + " has class file version " + major + ", not 55 (Java 11)");
                }
            }

            // One library per platform.
            Set<String> libraries = j.stream().map(e -> e.getName())
                    .filter(n -> n.startsWith("native/") && n.endsWith(".so")).collect(Collectors.toCollection(TreeSet::new));
            Set<String> wanted = platforms.stream().map(p -> "native/" + p + "/libzunjava.so")
                    .collect(Collectors.toCollection(TreeSet::new));
            check(libraries.equals(wanted), "the jar carries " + libraries + ", not " + wanted);

            // The public classes, by their own modifiers, and the sources they come from.
            try (URLClassLoader loader = new URLClassLoader(new URL[] {jar.toUri().toURL()}, null)) {
                for (String c : classes) {
                    if (c.equals("module-info.class")) {
                        continue;
                    }
                    Class<?> k = Class.forName(c.replace('/', '.').replaceAll("\\.class$", ""), false, loader);
                    if (Modifier.isPublic(k.getModifiers()) && k.getEnclosingClass() == null) {
                        publicSources.add(c.replaceAll("\\.class$", ".java"));
                    }
                }
            }
        }
        check(publicSources.contains("com/orv/zunjava/NativeTransport.java"), "no public NativeTransport: " + publicSources);

        try (JarFile sources = new JarFile(base + "-sources.jar")) {
            check(sources.getEntry("module-info.java") != null, "the sources jar has no module-info.java at its root");
            for (String s : publicSources) {
                check(sources.getEntry(s) != null, "the sources jar has no " + s);
            }
        }
        try (JarFile doc = new JarFile(base + "-javadoc.jar")) {
            String index = text(doc, "index.html");
            check(index.contains("typed message") && index.contains(version), "index.html is not the overview page");
            // The module's page, the package's page with its description, a page per public class.
            check(text(doc, "com.orv.zunjava/module-summary.html").contains("jdk.net"),
                    "the Javadoc has no module page that names jdk.net");
            check(text(doc, "com.orv.zunjava/com/orv/zunjava/package-summary.html").contains("one subclass per kind"),
                    "the Javadoc has no package page with the package's description");
            for (String s : publicSources) {
                String page = "com.orv.zunjava/" + s.replaceAll("\\.java$", ".html");
                check(doc.getEntry(page) != null, "the Javadoc jar has no " + page);
            }
        }

        // The directory holds the artifacts and, beside each, its checksums.
        Set<String> artifacts = new TreeSet<>();
        for (String suffix : new String[] {".jar", "-sources.jar", "-javadoc.jar", "-debug.jar", ".pom"}) {
            artifacts.add("zunjava-" + version + suffix);
        }
        Set<String> wantedFiles = new TreeSet<>();
        for (String a : artifacts) {
            wantedFiles.addAll(List.of(a, a + ".sha256", a + ".sha1"));
        }
        Set<String> files;
        try (Stream<Path> listing = Files.list(jar.getParent())) {
            files = listing.map(f -> f.getFileName().toString()).collect(Collectors.toCollection(TreeSet::new));
        }
        Set<String> missing = new TreeSet<>(wantedFiles);
        missing.removeAll(files);
        Set<String> unexpected = new TreeSet<>(files);
        unexpected.removeAll(wantedFiles);
        check(missing.isEmpty(), "the release directory lacks " + missing);
        check(unexpected.isEmpty(), "the release directory holds what is no artifact: " + unexpected);
        for (String a : artifacts) {
            for (String[] sum : new String[][] {{"sha256", "SHA-256"}, {"sha1", "SHA-1"}}) {
                Path file = jar.resolveSibling(a);
                Path sumFile = jar.resolveSibling(a + "." + sum[0]);
                if (!Files.exists(file) || !Files.exists(sumFile)) {
                    continue;
                }
                String want = HexFormat.of().formatHex(MessageDigest.getInstance(sum[1]).digest(Files.readAllBytes(file)));
                String got = Files.readString(sumFile).trim();
                check(got.equals(want), sumFile.getFileName() + " says " + got + ", the file's " + sum[1] + " is " + want);
            }
        }

        faults.forEach(f -> System.out.println("FAILED: " + f));
        if (!faults.isEmpty()) {
            System.exit(1);
        }
        System.out.println("dist: " + jar.getFileName() + " (" + platforms + "), sources and Javadoc of "
                + publicSources.size() + " public classes, pom com.orv:zunjava:" + version + "; " + artifacts.size()
                + " artifacts, each with its .sha256 and .sha1");
    }

    /** The text of the element at path (names from the root, joined by "/"); null when there is none. */
    static String pomField(Document pom, String path) {
        Element at = pom.getDocumentElement();
        for (String name : path.split("/")) {
            Element next = null;
            for (Node n = at.getFirstChild(); n != null; n = n.getNextSibling()) {
                if (n instanceof Element && n.getNodeName().equals(name)) {
                    next = (Element) n;
                    break;
                }
            }
            if (next == null) {
                return null;
            }
            at = next;
        }
        return at.getTextContent().trim();
    }

    static String text(JarFile j, String name) throws IOException {
        if (j.getEntry(name) == null) {
            return "";
        }
        return new String(j.getInputStream(j.getEntry(name)).readAllBytes(), StandardCharsets.UTF_8);
    }
}
