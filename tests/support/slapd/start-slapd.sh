#!/bin/bash
# Throwaway OpenLDAP (slapd 2.5) in a temp dir on a loopback port, for tests.
# usage: start-slapd.sh DIR PORT [SEED.ldif]   -> prints "READY"; stop with: kill $(cat DIR/slapd.pid)
# The directory holds the suffix entry; SEED.ldif, when given, is added as the administrator.
set -euo pipefail
DIR=${1:?dir}; PORT=${2:-3890}
SUFFIX="dc=example,dc=org"; ADMIN="cn=admin,$SUFFIX"; ADMINPW=adminpw
RUNAS=${RUNAS-nobody}            # unprivileged uid for slapd; set RUNAS= to run as the caller
rm -rf "$DIR"; mkdir -p "$DIR/slapd.d" "$DIR/data"
cat > "$DIR/config.ldif" <<LDIF
dn: cn=config
objectClass: olcGlobal
cn: config
olcPidFile: $DIR/slapd.pid
olcLogLevel: none

dn: cn=module{0},cn=config
objectClass: olcModuleList
cn: module{0}
olcModulePath: /usr/lib/ldap
olcModuleLoad: back_mdb
olcModuleLoad: memberof

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

include: file:///etc/ldap/schema/core.ldif
include: file:///etc/ldap/schema/cosine.ldif
include: file:///etc/ldap/schema/inetorgperson.ldif
include: file:///etc/ldap/schema/nis.ldif

dn: olcDatabase={-1}frontend,cn=config
objectClass: olcDatabaseConfig
objectClass: olcFrontendConfig
olcDatabase: {-1}frontend
olcSizeLimit: 500

dn: olcDatabase={0}config,cn=config
objectClass: olcDatabaseConfig
olcDatabase: {0}config
olcAccess: {0}to * by * none

dn: olcDatabase={1}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {1}mdb
olcSuffix: $SUFFIX
olcRootDN: $ADMIN
olcRootPW: $(slappasswd -s "$ADMINPW")
olcDbDirectory: $DIR/data
olcDbMaxSize: 67108864
olcDbIndex: objectClass eq
olcDbIndex: uid,mail eq
olcDbIndex: member eq
olcAccess: {0}to attrs=userPassword by self write by anonymous auth by * none
olcAccess: {1}to * by users read by * none

dn: olcOverlay={0}memberof,olcDatabase={1}mdb,cn=config
objectClass: olcOverlayConfig
objectClass: olcMemberOf
olcOverlay: {0}memberof
olcMemberOfRefInt: TRUE
LDIF
slapadd -n0 -F "$DIR/slapd.d" -l "$DIR/config.ldif" >/dev/null 2>"$DIR/slapadd.err" || { cat "$DIR/slapadd.err"; exit 1; }
if [ -n "$RUNAS" ]; then chown -R "$RUNAS:" "$DIR"; fi
# -d 0: stay in foreground (no fork), log nothing; ldapi socket lets tests use SASL EXTERNAL
SOCK=$(printf '%s' "$DIR/ldapi" | sed 's|/|%2F|g')
if [ -n "$RUNAS" ]; then
  setpriv --reuid="$RUNAS" --regid="$(id -g "$RUNAS")" --clear-groups \
    slapd -d 0 -F "$DIR/slapd.d" -h "ldap://127.0.0.1:$PORT/ ldapi://$SOCK" >"$DIR/slapd.log" 2>&1 &
else
  slapd -d 0 -F "$DIR/slapd.d" -h "ldap://127.0.0.1:$PORT/ ldapi://$SOCK" >"$DIR/slapd.log" 2>&1 &
fi
echo $! > "$DIR/slapd.pid.launcher"
for i in $(seq 100); do
  ldapwhoami -x -H "ldap://127.0.0.1:$PORT" -D "$ADMIN" -w "$ADMINPW" >/dev/null 2>&1 && break
  sleep 0.05
done
printf 'dn: %s\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n' "$SUFFIX" > "$DIR/suffix.ldif"
ldapadd -x -H "ldap://127.0.0.1:$PORT" -D "$ADMIN" -w "$ADMINPW" -f "$DIR/suffix.ldif" >/dev/null
if [ -n "${3:-}" ]; then
  ldapadd -x -H "ldap://127.0.0.1:$PORT" -D "$ADMIN" -w "$ADMINPW" -f "$3" >/dev/null
fi
echo READY
