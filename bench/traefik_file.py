"""Prints a Traefik dynamic configuration file with N services (bench1 ... benchN), a router and a
service each, in the layout tunnelsmith writes: 4 blanks per level, names in natural order."""
import sys

count = int(sys.argv[1])
out = ["http:\n", "    routers:\n"]
for i in range(1, count + 1):
    out.append(f"        bench{i}:\n"
               f"            rule: Host(`bench{i}.example.com`)\n"
               f"            service: bench{i}\n"
               f"            tls:\n"
               f"                certResolver: letsencrypt\n")
out.append("    services:\n")
for i in range(1, count + 1):
    out.append(f"        bench{i}:\n"
               f"            loadBalancer:\n"
               f"                servers:\n"
               f"                    - url: http://127.0.0.1:{20000 + i % 40000}\n")
sys.stdout.write("".join(out))
