/*
 * ngx_http_vigil_module: the module record, its directives and configuration, and what it
 * installs into nginx at start (see ngx_http_vigil_module.h for the module as a whole).
 */

#include "ngx_http_vigil_module.h"

#include <sys/socket.h>
#include <sys/un.h>

/* On Linux `sun_path` holds 108 bytes, so a path of at most 107 leaves room for the terminating
   zero that the zero-filled structure supplies. */
#define NGX_HTTP_VIGIL_SOCKPATH_MAX  107


static ngx_int_t ngx_http_vigil_init(ngx_conf_t *cf);
static void *ngx_http_vigil_create_main_conf(ngx_conf_t *cf);
static void *ngx_http_vigil_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_vigil_merge_loc_conf(ngx_conf_t *cf, void *parent,
    void *child);
static char *ngx_http_vigil_set_portcullis(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static char *ngx_http_vigil_set_socket(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static char *ngx_http_vigil_set_flag(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);


/* Only waf_enabled may also stand in server and location blocks; the other directives belong to
   the http level and write the one main configuration. NGX_CONF_TAKE1 makes nginx refuse any other
   number of arguments, which is why the setters read value[1] without checking the count. */
static ngx_command_t  ngx_http_vigil_commands[] = {

    { ngx_string("portcullis"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE1,
      ngx_http_vigil_set_portcullis,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("portcullis_pass_uri"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_str_slot,
      NGX_HTTP_MAIN_CONF_OFFSET,
      offsetof(ngx_http_vigil_main_conf_t, pass_uri),
      NULL },

    { ngx_string("waf_enabled"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_FLAG,
      ngx_conf_set_flag_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_vigil_loc_conf_t, enabled),
      NULL },

    { ngx_string("waf_socket"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE1,
      ngx_http_vigil_set_socket,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("waf_process_request_body"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE1,
      ngx_http_vigil_set_flag,
      NGX_HTTP_MAIN_CONF_OFFSET,
      offsetof(ngx_http_vigil_main_conf_t, process_request_body),
      NULL },

      ngx_null_command
};


/* Variables are registered before the http block is parsed, so that directives in it can refer to
   them. The handlers are installed after parsing, when the settings are final. With no step to
   initialise the main configuration, the values set at its creation are the defaults. */
static ngx_http_module_t  ngx_http_vigil_module_ctx = {
    ngx_http_vigil_add_variables,          /* preconfiguration */
    ngx_http_vigil_init,                   /* postconfiguration */

    ngx_http_vigil_create_main_conf,       /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    ngx_http_vigil_create_loc_conf,        /* create location configuration */
    ngx_http_vigil_merge_loc_conf          /* merge location configuration */
};


VIGIL_MODULE_EXPORT ngx_module_t  ngx_http_vigil_module = {
    NGX_MODULE_V1,
    &ngx_http_vigil_module_ctx,            /* module context */
    ngx_http_vigil_commands,               /* module directives */
    NGX_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    NGX_MODULE_V1_PADDING
};


/* The structure is zero-filled, so the daemon's address stays NULL and pass_uri empty until a
   directive sets them. Returning NULL makes nginx give up loading the configuration. */
static void *
ngx_http_vigil_create_main_conf(ngx_conf_t *cf)
{
    ngx_http_vigil_main_conf_t  *mcf;

    mcf = ngx_pcalloc(cf->pool, sizeof(ngx_http_vigil_main_conf_t));
    if (mcf == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "Failed to allocate memory for WAF main "
                           "configuration");
        return NULL;
    }

    mcf->pool = cf->pool;
    mcf->log = cf->cycle->log;
    /* These are real defaults, not NGX_CONF_UNSET, because nothing would replace an unset mark
       later: bodies are processed unless switched off, and checking stays off until portcullis
       names a daemon. */
    mcf->process_request_body = 1;
    mcf->enabled = 0;

    return mcf;
}


static void *
ngx_http_vigil_create_loc_conf(ngx_conf_t *cf)
{
    ngx_http_vigil_loc_conf_t  *lcf;

    lcf = ngx_pcalloc(cf->pool, sizeof(ngx_http_vigil_loc_conf_t));
    if (lcf == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "Failed to allocate memory for WAF location "
                           "configuration");
        return NULL;
    }

    /* The unset mark lets the merge tell a missing waf_enabled from an explicit "off"; the 0 left
       by ngx_pcalloc would read as "off" and block inheritance. */
    lcf->enabled = NGX_CONF_UNSET;

    return lcf;
}


static char *
ngx_http_vigil_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    ngx_http_vigil_loc_conf_t  *prev = parent;
    ngx_http_vigil_loc_conf_t  *conf = child;

    /* A level without its own waf_enabled takes the value of the level around it, and 1 if none is
       set. With "off" in a server block, a location that says nothing gets 0, while one that says
       "on" gets 1. */
    ngx_conf_merge_value(conf->enabled, prev->enabled, 1);

    return NGX_CONF_OK;
}


/* This is the one directive that switches checking on or off for the whole http block; the address
   it stores is the same one that waf_socket writes. */
static char *
ngx_http_vigil_set_portcullis(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_vigil_main_conf_t  *mcf = conf;

    ngx_str_t  *value;
    ngx_url_t   u;

    value = cf->args->elts;

    if (value[1].len == 0) {
        return "invalid (empty) access checker parameter";
    }

    /* The comparison is case-sensitive and the length must match, so "OFF" or "offline" goes on to
       the URL parser. An address stored earlier is left in place. */
    if (value[1].len == 3 && ngx_strncmp(value[1].data, "off", 3) == 0) {
        mcf->enabled = 0;
        return NGX_CONF_OK;
    }

    /* A returned string is logged by nginx with the directive's name and position, whereas
       NGX_CONF_ERROR stops the load without adding a message of its own. */
    switch (vigil_ngx_parse_checker_url(cf, &value[1], &u)) {
    case NGX_OK:
        break;
    case NGX_ERROR:
        return NGX_CONF_ERROR;
    default:
        return "Failed to parse URL from portcullis directive";
    }

    /* Only the first address that the URL resolves to is kept. The directive's text is stored
       beside it as the address name. */
    mcf->sockaddr = u.addrs[0].sockaddr;
    mcf->socklen = u.addrs[0].socklen;
    mcf->addr_name = value[1];
    mcf->enabled = 1;

    return NGX_CONF_OK;
}


/* Stores a Unix socket address built from a plain path. It does not touch `enabled`, and since
   portcullis writes the same three fields, the directive that comes later in the configuration
   decides the address. */
static char *
ngx_http_vigil_set_socket(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_vigil_main_conf_t  *mcf = conf;

    ngx_str_t           *value;
    struct sockaddr_un  *sun;

    value = cf->args->elts;

    if (value[1].len == 0 || value[1].len > NGX_HTTP_VIGIL_SOCKPATH_MAX) {
        return "WAF socket path is empty or too long";
    }

    sun = ngx_pcalloc(cf->pool, sizeof(struct sockaddr_un));
    if (sun == NULL) {
        return "Failed to allocate memory for sockaddr_un";
    }

    /* The path is copied without a terminator; the zeroes from ngx_pcalloc provide it, which holds
       only because of the length check above. */
    sun->sun_family = AF_UNIX;
    ngx_memcpy(sun->sun_path, value[1].data, value[1].len);

    mcf->sockaddr = (struct sockaddr *) sun;
    mcf->socklen = sizeof(struct sockaddr_un);
    mcf->addr_name = value[1];

    return NGX_CONF_OK;
}


/* The stock ngx_conf_set_flag_slot reports a duplicate for any field that is not NGX_CONF_UNSET,
   and process_request_body starts at 1. This setter overwrites instead, so a repeated directive is
   accepted and the last one counts. */
static char *
ngx_http_vigil_set_flag(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    char  *p = conf;

    ngx_str_t   *value;
    ngx_flag_t  *fp;

    /* The target field is found from the offset in the directive table, so one setter can serve
       any ngx_flag_t of the main configuration. */
    fp = (ngx_flag_t *) (p + cmd->offset);
    value = cf->args->elts;

    if (value[1].len == 2 && ngx_strncasecmp(value[1].data, (u_char *) "on", 2)
        == 0)
    {
        *fp = 1;

    } else if (value[1].len == 3
               && ngx_strncasecmp(value[1].data, (u_char *) "off", 3) == 0)
    {
        *fp = 0;

    } else {
        return "Invalid flag";
    }

    return NGX_CONF_OK;
}


static ngx_int_t
ngx_http_vigil_init(ngx_conf_t *cf)
{
    ngx_http_handler_pt         *h;
    ngx_http_core_main_conf_t   *cmcf;
    ngx_http_vigil_main_conf_t  *mcf;

    mcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_vigil_module);
    if (mcf == NULL) {
        ngx_log_error(NGX_LOG_ERR, cf->log, 0,
                      "Failed to get WAF module main configuration");
        return NGX_ERROR;
    }

    /* A configuration test ends here with success: no handler or filter is installed, and the
       application modules are not looked up. */
    if (ngx_test_config) {
        ngx_http_vigil_debug(cf->log, "WAF module is enabled in test mode");
        return NGX_OK;
    }

    /* This has to wait until parsing is over, when the other modules' configurations exist and can
       be examined. */
    if (mcf->enabled) {
        ngx_http_vigil_find_app_modules(cf, mcf);
    }

    cmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module);

    /* Both handlers are installed even when mcf->enabled is 0, so switching the module off is not
       decided here. */
    h = ngx_array_push(&cmcf->phases[NGX_HTTP_ACCESS_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }
    *h = ngx_http_vigil_access_handler;

    h = ngx_array_push(&cmcf->phases[NGX_HTTP_LOG_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }
    *h = ngx_http_vigil_log_handler;

    ngx_http_vigil_filter_init();

    ngx_log_error(NGX_LOG_INFO, cf->log, 0,
                  "WAF module initialized successfully");

    return NGX_OK;
}
